// The cloud set-up's progress, as its events report it step by step.

export type SetupStatus = 'waiting' | 'running' | 'done' | 'error';

export const CLOUDFLARE_STEPS: readonly [string, string][] = [
  ['space', 'Create the storage space'],
  ['links', 'Turn on public links'],
  ['access', 'Set up the share Worker'],
  ['finish', 'Test and save'],
];

export const B2_STEPS: readonly [string, string][] = [
  ['key', 'Check the application key'],
  ['bucket', 'Create the bucket'],
  ['test', 'Test an upload'],
  ['save', 'Save the settings'],
];

export type Progress = Record<string, SetupStatus>;

export function startingProgress(steps: readonly [string, string][]): Progress {
  return Object.fromEntries(steps.map(([step]) => [step, 'waiting' as SetupStatus]));
}

// One event {step, status}; unknown steps and statuses are ignored.
export function applyProgress(progress: Progress, payload: unknown): Progress {
  if (!payload || typeof payload !== 'object') return progress;
  const { step, status } = payload as { step?: unknown; status?: unknown };
  if (typeof step !== 'string' || !(step in progress)) return progress;
  if (status !== 'running' && status !== 'done' && status !== 'error') return progress;
  return { ...progress, [step]: status };
}

// The AI tools the set-up's last screen offers to connect in one click.
export const ONE_CLICK_TOOLS: readonly [string, string, string][] = [
  ['claudeCode', 'claude-code', 'Claude Code'],
  ['cursor', 'cursor', 'Cursor'],
  ['claudeDesktop', 'claude-desktop', 'Claude desktop'],
];
