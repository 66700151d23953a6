// The AI brief of a clip: the TL;DR, chapters and tasks stored as annotations, their Markdown
// copies, and the wait for a generation to land.
import { formatDuration } from '../format';

export interface Annotation {
  id: string;
  kind: string;
  contentJson: string;
  updatedAt: string;
}

export interface Chapter {
  id: string;
  startMs: number;
  title: string;
}

export interface Task {
  id: string;
  text: string;
  startMs?: number;
  assigner?: string;
  assignee?: string;
  priority?: string;
  due?: string;
}

export const TASK_PRIORITIES = ['high', 'low', 'later'] as const;

export function readAnnotations(list: unknown): Annotation[] {
  if (!Array.isArray(list)) return [];
  return list.flatMap((a) => {
    if (!a || typeof a !== 'object') return [];
    const r = a as Record<string, unknown>;
    if (typeof r.id !== 'string' || typeof r.kind !== 'string') return [];
    return [
      {
        id: r.id,
        kind: r.kind,
        contentJson: typeof r.contentJson === 'string' ? r.contentJson : '',
        updatedAt: typeof r.updatedAt === 'string' ? r.updatedAt : '',
      },
    ];
  });
}

function content(annotation: Annotation | undefined): unknown {
  if (!annotation) return undefined;
  try {
    return JSON.parse(annotation.contentJson);
  } catch {
    return annotation.contentJson;
  }
}

export function summaryText(annotation: Annotation | undefined): string {
  const c = content(annotation);
  if (typeof c === 'string') return c;
  if (c && typeof c === 'object' && typeof (c as { text?: unknown }).text === 'string') return (c as { text: string }).text;
  return '';
}

function str(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

export function chaptersOf(annotation: Annotation | undefined): Chapter[] {
  const c = content(annotation);
  if (!Array.isArray(c)) return [];
  return c.flatMap((entry, i) => {
    if (!entry || typeof entry !== 'object') return [];
    const e = entry as Record<string, unknown>;
    if (typeof e.title !== 'string' || typeof e.startMs !== 'number') return [];
    return [{ id: str(e.id) ?? String(i), startMs: e.startMs, title: e.title }];
  });
}

export function tasksOf(annotation: Annotation | undefined): Task[] {
  const c = content(annotation);
  if (!Array.isArray(c)) return [];
  return c.flatMap((entry, i) => {
    if (!entry || typeof entry !== 'object') return [];
    const e = entry as Record<string, unknown>;
    if (typeof e.text !== 'string') return [];
    const task: Task = { id: str(e.id) ?? String(i), text: e.text };
    if (typeof e.startMs === 'number') task.startMs = e.startMs;
    for (const key of ['assigner', 'assignee', 'priority', 'due'] as const) {
      const v = str(e[key]);
      if (v !== undefined) task[key] = v;
    }
    return [task];
  });
}

// The stored form of an edited task list: empty members are left out, as the generator does.
export function tasksContent(tasks: readonly Task[]): string {
  return JSON.stringify(
    tasks.map((t) => {
      const out: Record<string, unknown> = { id: t.id, text: t.text.trim() };
      if (t.startMs !== undefined) out.startMs = t.startMs;
      for (const key of ['assigner', 'assignee', 'priority', 'due'] as const) {
        const v = t[key]?.trim();
        if (v) out[key] = v;
      }
      return out;
    }),
  );
}

export function chaptersContent(chapters: readonly Chapter[]): string {
  return JSON.stringify(chapters.map((c) => ({ id: c.id, startMs: c.startMs, title: c.title.trim() })));
}

export function chaptersMarkdown(chapters: readonly Chapter[]): string {
  return chapters.map((c) => `- ${formatDuration(c.startMs / 1000)} ${c.title}`).join('\n');
}

export function tasksMarkdown(tasks: readonly Task[]): string {
  return tasks
    .map((t) => {
      const details = [
        t.assignee ? `@${t.assignee}` : '',
        t.priority ? `priority ${t.priority}` : '',
        t.due ? `due ${t.due}` : '',
        t.startMs !== undefined ? `at ${formatDuration(t.startMs / 1000)}` : '',
      ].filter((d) => d !== '');
      return `- [ ] ${t.text}${details.length > 0 ? ` (${details.join(', ')})` : ''}`;
    })
    .join('\n');
}

// How often a running generation is looked for, and when the window stops waiting.
export const GENERATION_POLL_MS = 4000;
export const GENERATION_GIVE_UP_MS = 5 * 60 * 1000;

export interface Timers {
  setInterval: (run: () => void, ms: number) => unknown;
  clearInterval: (handle: unknown) => void;
  now: () => number;
}

const realTimers: Timers = {
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
  now: () => Date.now(),
};

// Polls the item's annotations of one kind until one newer than those seen at the start
// exists, or the time is up. `end` (an event said done or failed) stops it early.
export class GenerationWait {
  private handle: unknown = null;
  private polling = false;

  constructor(
    private readonly list: () => Promise<Annotation[]>,
    private readonly onEnd: (found: boolean) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  get active(): boolean {
    return this.handle !== null;
  }

  start(before: readonly Annotation[]): void {
    this.stop();
    const seen = new Map(before.map((a) => [a.id, a.updatedAt]));
    const startedAt = this.timers.now();
    this.handle = this.timers.setInterval(() => {
      if (this.timers.now() - startedAt >= GENERATION_GIVE_UP_MS) {
        this.end(false);
        return;
      }
      if (this.polling) return;
      this.polling = true;
      this.list()
        .then((now) => {
          if (this.handle !== null && now.some((a) => seen.get(a.id) !== a.updatedAt)) this.end(true);
        })
        .catch(() => {})
        .finally(() => {
          this.polling = false;
        });
    }, GENERATION_POLL_MS);
  }

  end(found: boolean): void {
    if (this.handle === null) return;
    this.stop();
    this.onEnd(found);
  }

  stop(): void {
    if (this.handle !== null) this.timers.clearInterval(this.handle);
    this.handle = null;
  }
}
