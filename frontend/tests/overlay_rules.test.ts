import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  bannerTimers,
  bubbleSize,
  clockText,
  dragRect,
  dragSettle,
  holdToAct,
  isChromiumBundle,
  regionFractions,
} from '../src/views/overlays/overlay_rules';

describe('holdToAct', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [900, 0],
    [999, 0],
    [1000, 1],
  ])('held for %i ms acts %i times', (held, acts) => {
    const act = vi.fn();
    const hold = holdToAct(act);
    hold.press();
    vi.advanceTimersByTime(held);
    hold.release();
    vi.advanceTimersByTime(5000);
    expect(act).toHaveBeenCalledTimes(acts);
  });

  it('a second press starts the hold over', () => {
    const act = vi.fn();
    const hold = holdToAct(act);
    hold.press();
    vi.advanceTimersByTime(600);
    hold.press();
    vi.advanceTimersByTime(600);
    expect(act).not.toHaveBeenCalled();
    vi.advanceTimersByTime(400);
    expect(act).toHaveBeenCalledTimes(1);
  });
});

describe('region selection', () => {
  it.each([
    ['300 x 200 refused', { x: 0, y: 0, width: 300, height: 200 }, null],
    ['249 x 400 refused', { x: 0, y: 0, width: 249, height: 400 }, null],
    ['250 x 250 accepted', { x: 100, y: 50, width: 250, height: 250 }, { x: 0.1, y: 0.05, width: 0.25, height: 0.25 }],
  ])('%s', (_, region, want) => {
    expect(regionFractions(region, 1000, 1000)).toEqual(want);
  });

  it('a drag in any direction gives the same rectangle', () => {
    expect(dragRect(400, 300, 100, 50)).toEqual({ x: 100, y: 50, width: 300, height: 250 });
  });
});

describe('overlay texts and sizes', () => {
  it.each([
    [0, '0:00'],
    [59_999, '0:59'],
    [61_000, '1:01'],
    [3_600_000, '60:00'],
  ])('%i ms reads %s', (ms, text) => expect(clockText(ms)).toBe(text));

  it.each([
    ['com.google.Chrome', true],
    ['com.google.Chrome.canary', true],
    ['com.google.Chromex', false],
    ['org.chromium.Chromium', true],
    ['firefox', false],
    [null, false],
    // The ids list_windows gives here, with and without a profile folder.
    ['chromium', true],
    ['chromium (/home/ana/.config/test-profile)', true],
    ['google-chrome', true],
    ['Brave-Browser', true],
    ['chromium-sandbox', false],
    ['firefox (/home/ana/profile)', false],
  ])('%s is a Chromium browser: %s', (id, want) => expect(isChromiumBundle(id)).toBe(want));

  it.each([
    [50, false, { width: 100, height: 100 }],
    [500, false, { width: 320, height: 320 }],
    [360, true, { width: 360, height: 203 }],
    [900, true, { width: 720, height: 405 }],
  ])('width %i (rect %s)', (width, rect, want) => expect(bubbleSize(width, rect)).toEqual(want));
});

describe('bannerTimers', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function banner() {
    const calls: string[] = [];
    const timers = bannerTimers({
      expand: (on) => calls.push(on ? 'expand' : 'collapse'),
      hide: () => calls.push('hide'),
    });
    return { calls, timers };
  }

  it('expands on show, collapses after 10 s and hides 60 s after the show', () => {
    const { calls, timers } = banner();
    timers.shown();
    vi.advanceTimersByTime(9_999);
    expect(calls).toEqual(['expand']);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual(['expand', 'collapse']);
    vi.advanceTimersByTime(50_000);
    expect(calls).toEqual(['expand', 'collapse', 'hide']);
  });

  it('a second show restarts both timers', () => {
    const { calls, timers } = banner();
    timers.shown();
    vi.advanceTimersByTime(30_000);
    timers.shown();
    vi.advanceTimersByTime(59_999);
    expect(calls).toEqual(['expand', 'collapse', 'expand', 'collapse']);
    vi.advanceTimersByTime(1);
    expect(calls.at(-1)).toBe('hide');
  });

  it('a click on the collapsed banner expands it for another 10 s without moving the hide', () => {
    const { calls, timers } = banner();
    timers.shown();
    vi.advanceTimersByTime(55_000);
    timers.expandAgain();
    vi.advanceTimersByTime(5_000);
    expect(calls).toEqual(['expand', 'collapse', 'expand', 'hide']);
    timers.stop();
  });
});

describe('dragging a window by its page', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // Moves at these times (ms after the first); when the settled call comes.
  it.each([
    ['one move', [0], [250]],
    ['moves 100 ms apart rest 250 ms after the last', [0, 100, 200], [450]],
    ['a drag that never rests settles 1200 ms after it began', [0, 200, 400, 600, 800, 1000, 1150], [1200]],
    ['a second drag after the first settled settles again', [0, 2000], [250, 2250]],
  ])('%s', (_what, moves, settles) => {
    const at: number[] = [];
    const start = Date.now();
    const settle = dragSettle(() => at.push(Date.now() - start));
    let now = 0;
    for (const t of moves) {
      vi.advanceTimersByTime(t - now);
      now = t;
      settle.moved();
    }
    vi.advanceTimersByTime(5000);
    expect(at).toEqual(settles);
  });

  it('a stopped drag never settles', () => {
    const settled = vi.fn();
    const settle = dragSettle(settled);
    settle.moved();
    settle.stop();
    vi.advanceTimersByTime(5000);
    expect(settled).not.toHaveBeenCalled();
  });
});
