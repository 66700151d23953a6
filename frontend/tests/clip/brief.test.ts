import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  chaptersMarkdown,
  chaptersOf,
  GENERATION_GIVE_UP_MS,
  GENERATION_POLL_MS,
  GenerationWait,
  readAnnotations,
  summaryText,
  tasksContent,
  tasksMarkdown,
  tasksOf,
  type Annotation,
} from '../../src/clip/brief';

function annotation(kind: string, content: unknown, id = `${kind}-1`, updatedAt = '2026-01-01 10:00:00'): Annotation {
  return { id, kind, contentJson: JSON.stringify(content), updatedAt };
}

describe('annotation contents', () => {
  it('reads the summary text, chapters and tasks the generator writes', () => {
    expect(summaryText(annotation('summary', { text: 'We agreed.' }))).toBe('We agreed.');
    expect(summaryText(undefined)).toBe('');
    const chapters = chaptersOf(annotation('chapters', [{ id: 'c1', startMs: 65_000, title: 'Intro' }, { title: 'no start' }]));
    expect(chapters).toEqual([{ id: 'c1', startMs: 65_000, title: 'Intro' }]);
    const tasks = tasksOf(annotation('tasks', [{ id: 't1', text: 'Ship it', assignee: 'Ada', priority: 'high', startMs: 3000 }, { id: 'x' }]));
    expect(tasks).toEqual([{ id: 't1', text: 'Ship it', assignee: 'Ada', priority: 'high', startMs: 3000 }]);
  });

  it('writes an edited task list back without empty members', () => {
    const edited = tasksContent([{ id: 't1', text: ' Ship it ', assignee: '', priority: 'low', due: '2026-02-01', startMs: 3000 }]);
    expect(JSON.parse(edited)).toEqual([{ id: 't1', text: 'Ship it', startMs: 3000, priority: 'low', due: '2026-02-01' }]);
    expect(tasksOf({ id: 'a', kind: 'tasks', contentJson: edited, updatedAt: '' })[0].text).toBe('Ship it');
  });

  it('copies chapters and tasks as Markdown lists', () => {
    expect(chaptersMarkdown([{ id: 'a', startMs: 0, title: 'Start' }, { id: 'b', startMs: 3_725_000, title: 'End' }])).toBe('- 0:00 Start\n- 1:02:05 End');
    expect(tasksMarkdown([{ id: 't', text: 'Ship', assignee: 'Ada', due: '2026-02-01', startMs: 5000 }])).toBe('- [ ] Ship (@Ada, due 2026-02-01, at 0:05)');
  });

  it('skips malformed annotation records', () => {
    expect(readAnnotations([null, { id: 1 }, { id: 'a', kind: 'summary', contentJson: '{}', updatedAt: 'x' }])).toHaveLength(1);
  });
});

describe('waiting for a generation', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setUp(lists: Annotation[][]) {
    let call = 0;
    const list = vi.fn(async () => lists[Math.min(call++, lists.length - 1)]);
    const ended = vi.fn();
    const wait = new GenerationWait(list, ended, {
      setInterval: (run, ms) => setInterval(run, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      now: () => Date.now(),
    });
    return { list, ended, wait };
  }

  const old = annotation('summary', { text: 'old' });

  it('polls every 4 s and ends once a new annotation exists', async () => {
    const fresh = annotation('summary', { text: 'new' }, 'summary-2', '2026-01-01 10:05:00');
    const { list, ended, wait } = setUp([[old], [fresh]]);
    wait.start([old]);
    await vi.advanceTimersByTimeAsync(GENERATION_POLL_MS - 1);
    expect(list).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(ended).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(GENERATION_POLL_MS);
    expect(ended).toHaveBeenCalledWith(true);
    expect(wait.active).toBe(false);
  });

  it('gives up after 5 minutes when nothing new appears', async () => {
    const { ended, wait } = setUp([[old]]);
    wait.start([old]);
    await vi.advanceTimersByTimeAsync(GENERATION_GIVE_UP_MS - GENERATION_POLL_MS);
    expect(ended).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(GENERATION_POLL_MS);
    expect(ended).toHaveBeenCalledWith(false);
    expect(wait.active).toBe(false);
  });

  it('ends early on an event and polls no more', async () => {
    const { list, ended, wait } = setUp([[old]]);
    wait.start([old]);
    wait.end(true);
    wait.end(true);
    await vi.advanceTimersByTimeAsync(GENERATION_POLL_MS * 3);
    expect(ended).toHaveBeenCalledTimes(1);
    expect(list).not.toHaveBeenCalled();
  });

  it('counts an edited annotation (same id, newer time) as new', async () => {
    const { ended, wait } = setUp([[{ ...old, updatedAt: '2026-01-01 10:01:00' }]]);
    wait.start([old]);
    await vi.advanceTimersByTimeAsync(GENERATION_POLL_MS);
    expect(ended).toHaveBeenCalledWith(true);
  });
});
