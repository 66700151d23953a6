// The first-run hub: five rows, each pending, done or skipped, and where the user left off.
// It imports nothing, so the library's state and start-up can both build on it.

// The screens of onboarding: the hub and its steps.
export const ONBOARDING_ROWS = ['hub', 'permissions', 'recording', 'transcripts', 'sharing', 'devtools'] as const;
export type OnboardingRow = (typeof ONBOARDING_ROWS)[number];

export type StepKey = Exclude<OnboardingRow, 'hub'>;
export type RowState = 'pending' | 'done' | 'skipped';
export type RowStates = Record<StepKey, RowState>;

export interface Step {
  key: StepKey;
  name: string;
  hint: string;
  optional: boolean;
}

export const STEPS: readonly Step[] = [
  { key: 'permissions', name: 'Permissions', hint: 'Screen, microphone and camera', optional: false },
  { key: 'recording', name: 'First recording', hint: 'Ten seconds, lands in your library', optional: false },
  { key: 'transcripts', name: 'Transcripts and summaries', hint: 'Pick a language and a model', optional: false },
  { key: 'sharing', name: 'Sharing', hint: 'Your own cloud', optional: true },
  { key: 'devtools', name: 'Chrome DevTools', hint: 'For web developers', optional: true },
];

export const STEP_KEYS: readonly StepKey[] = STEPS.map((step) => step.key);

export function pendingRows(): RowStates {
  return { permissions: 'pending', recording: 'pending', transcripts: 'pending', sharing: 'pending', devtools: 'pending' };
}

export function stepNamed(key: StepKey): Step {
  return STEPS.find((step) => step.key === key)!;
}

export function firstPending(rows: RowStates): Step | null {
  return STEPS.find((step) => rows[step.key] === 'pending') ?? null;
}

// "Start with" until the user has finished or skipped a row, "Continue:" after that.
export function mainButtonLabel(rows: RowStates): string {
  const next = firstPending(rows);
  if (!next) return 'Open quorvane';
  const begun = STEP_KEYS.some((key) => rows[key] !== 'pending');
  return `${begun ? 'Continue: ' : 'Start with '}${next.name}`;
}

// A row that is already satisfied counts as done; a skipped row stays skipped only until its
// condition is met.
export function markSatisfied(rows: RowStates, satisfied: Partial<Record<StepKey, boolean>>): RowStates {
  const next = { ...rows };
  for (const key of STEP_KEYS) if (satisfied[key]) next[key] = 'done';
  return next;
}

// The checkpoint the back end keeps for the page: the row shown, and how far each row came so
// that a relaunch (or a restart from Settings) keeps finished rows ticked.
export interface Checkpoint {
  screen: OnboardingRow;
  rows: RowStates;
}

export function checkpointFor(screen: OnboardingRow, rows: RowStates): Checkpoint {
  return { screen, rows: { ...rows } };
}

// The rows of a stored checkpoint; members that are missing or unknown read as pending.
export function rowsFromCheckpoint(checkpoint: unknown): RowStates {
  const rows = pendingRows();
  if (!checkpoint || typeof checkpoint !== 'object') return rows;
  const stored = (checkpoint as { rows?: unknown }).rows;
  if (!stored || typeof stored !== 'object') return rows;
  for (const key of STEP_KEYS) {
    const state = (stored as Record<string, unknown>)[key];
    if (state === 'done' || state === 'skipped') rows[key] = state;
  }
  return rows;
}
