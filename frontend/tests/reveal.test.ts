import { afterEach, describe, expect, it, vi } from 'vitest';

// What the page tells the shell, in order, with the refreshes' own steps between.
const log = vi.hoisted(() => [] as string[]);
vi.mock('../src/ipc', () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    log.push(`${cmd} ${JSON.stringify(args)}`);
    return null;
  },
}));

import { followCompositing } from '../src/page';
import { installReveal, reveal, refreshBeforeReveal } from '../src/reveal';

describe('a window shown once its page has painted', () => {
  const stops: (() => unknown)[] = [];
  afterEach(() => {
    stops.splice(0).forEach((stop) => stop());
    log.length = 0;
    delete (window as { __qoRevealAsked?: unknown }).__qoRevealAsked;
  });

  it('reports painted only after the state is refreshed, for the latest showing only', async () => {
    let answer: () => void = () => undefined;
    stops.push(
      refreshBeforeReveal(() => {
        log.push('refresh asked');
        return new Promise<void>((resolve) => {
          answer = () => {
            log.push('refresh answered');
            resolve();
          };
        });
      }),
    );
    const first = reveal(1);
    const second = reveal(2);
    await vi.waitFor(() => expect(log.filter((l) => l === 'refresh asked')).toHaveLength(2));
    expect(log.some((l) => l.startsWith('plugin:window|painted'))).toBe(false);
    answer();
    await Promise.all([first, second]);
    // Shown again before the first showing painted: only the second one is reported.
    expect(log.filter((l) => l.startsWith('plugin:window|painted'))).toEqual(['plugin:window|painted {"generation":2}']);
    expect(log.indexOf('refresh answered')).toBeLessThan(log.indexOf('plugin:window|painted {"generation":2}'));
  });

  it('still reports when a refresh never answers, and answers a showing asked before the page loaded', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'requestAnimationFrame'] });
    try {
      stops.push(refreshBeforeReveal(() => new Promise(() => undefined)));
      (window as { __qoRevealAsked?: unknown }).__qoRevealAsked = 7;
      installReveal();
      await vi.advanceTimersByTimeAsync(5000);
      expect(log).toEqual(['plugin:window|painted {"generation":7}']);
      // The shell's later asks reach the page through its hook.
      (window as unknown as { __qoReveal: (g: number) => void }).__qoReveal(8);
      await vi.advanceTimersByTimeAsync(5000);
      expect(log).toEqual(['plugin:window|painted {"generation":7}', 'plugin:window|painted {"generation":8}']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('square corners without a compositing manager', () => {
  it('marks the root from what the shell says, and follows a change', () => {
    const cases: { initial: unknown; marked: boolean }[] = [
      { initial: false, marked: true },
      { initial: true, marked: false },
      // A page the shell said nothing to keeps its rounded corners.
      { initial: undefined, marked: false },
    ];
    for (const c of cases) {
      const target = { __QO_COMPOSITED__: c.initial } as unknown as Window;
      followCompositing(document, target);
      expect(document.documentElement.getAttribute('data-composited'), String(c.initial)).toBe(c.marked ? 'false' : null);
      (target as unknown as { __QO_COMPOSITED__: unknown }).__QO_COMPOSITED__ = c.marked;
      expect(document.documentElement.getAttribute('data-composited'), `${c.initial} changed`).toBe(c.marked ? null : 'false');
    }
  });
});
