import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installStallRecovery, STALL_MS, STALLED_EVENT } from '../src/media_stall';

// jsdom's media elements neither load nor play: the element's state is set by hand, pause and
// play only change it (and are counted), and the events the web view would send are sent by hand.
interface Fake {
  time: number;
  paused: boolean;
  ended: boolean;
  seeking: boolean;
  readyState: number;
  duration: number;
  loaded: [number, number][];
}

function video(state: Partial<Fake> = {}) {
  const fake: Fake = { time: 3.2, paused: false, ended: false, seeking: false, readyState: 2, duration: 20, loaded: [[0, 20]], ...state };
  const element = document.createElement('video');
  document.body.appendChild(element);
  const define = (name: string, get: () => unknown) => Object.defineProperty(element, name, { get, configurable: true });
  define('currentTime', () => fake.time);
  define('paused', () => fake.paused);
  define('ended', () => fake.ended);
  define('seeking', () => fake.seeking);
  define('readyState', () => fake.readyState);
  define('duration', () => fake.duration);
  define('buffered', () => ({
    length: fake.loaded.length,
    start: (i: number) => fake.loaded[i][0],
    end: (i: number) => fake.loaded[i][1],
  }));
  const calls: string[] = [];
  element.pause = () => {
    calls.push('pause');
    fake.paused = true;
  };
  element.play = () => {
    calls.push('play');
    fake.paused = false;
    return Promise.resolve();
  };
  const stalled = vi.fn();
  element.addEventListener(STALLED_EVENT, stalled);
  const send = (name: string) => element.dispatchEvent(new Event(name));
  return { element, fake, calls, stalled, send };
}

describe('a playing element whose time stands still', () => {
  let uninstall: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    uninstall = installStallRecovery(document);
  });
  afterEach(() => {
    uninstall();
    vi.useRealTimers();
    document.body.replaceChildren();
  });

  // Mid-file, and just before its end with the rest of the file loaded.
  it.each([
    { name: 'mid-file', time: 3.2, loaded: [[0, 20]] as [number, number][] },
    { name: 'near its end', time: 19.5, loaded: [[10, 20]] as [number, number][] },
  ])('$name is paused and played once, then reported once if it still stands', ({ time, loaded }) => {
    const { fake, calls, stalled, send } = video({ time, loaded });
    send('playing');
    vi.advanceTimersByTime(STALL_MS - 1);
    expect(calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(calls).toEqual(['pause', 'play']);
    expect(fake.paused).toBe(false);
    // The events of its own pause and play change nothing.
    send('pause');
    send('play');
    vi.advanceTimersByTime(STALL_MS - 1);
    expect(stalled).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(stalled).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(10 * STALL_MS);
    expect(calls).toEqual(['pause', 'play']);
    expect(stalled).toHaveBeenCalledTimes(1);
  });

  it('is left playing once its time moves again, and a later stall gets its own try', () => {
    const { fake, calls, stalled, send } = video();
    send('playing');
    vi.advanceTimersByTime(STALL_MS);
    expect(calls).toEqual(['pause', 'play']);
    // It plays on: its time moves, as the web view says every quarter second.
    for (let i = 0; i < 40; i++) {
      fake.time += 0.25;
      send('timeupdate');
      vi.advanceTimersByTime(250);
    }
    expect(calls).toEqual(['pause', 'play']);
    expect(stalled).not.toHaveBeenCalled();
    // Standing again later is a new stall.
    vi.advanceTimersByTime(STALL_MS);
    expect(calls).toEqual(['pause', 'play', 'pause', 'play']);
    expect(stalled).not.toHaveBeenCalled();
  });

  it('starts afresh with a new source', () => {
    const { calls, stalled, send } = video();
    send('playing');
    vi.advanceTimersByTime(STALL_MS);
    expect(calls).toEqual(['pause', 'play']);
    send('emptied');
    send('playing');
    vi.advanceTimersByTime(STALL_MS);
    expect(calls).toEqual(['pause', 'play', 'pause', 'play']);
    expect(stalled).not.toHaveBeenCalled();
  });

  // Nothing is done for an element that does not stand still while playing with its data in.
  it.each<{ name: string; state: Partial<Fake>; events?: string[] }>([
    { name: 'waiting for data it does not have', state: { loaded: [[0, 3.3]] } },
    { name: 'with a gap just ahead', state: { loaded: [[0, 3.5], [4, 20]] } },
    { name: 'a live stream (nothing loaded ahead to speak of)', state: { loaded: [], duration: Infinity } },
    { name: 'still starting', state: { readyState: 1 } },
    { name: 'seeking', state: { seeking: true } },
    { name: 'paused by the user', state: {}, events: ['playing', 'pause:paused'] },
    { name: 'at its end', state: {}, events: ['playing', 'ended:ended'] },
  ])('$name', ({ state, events = ['playing'] }) => {
    const { fake, calls, stalled, send } = video(state);
    for (const event of events) {
      const [name, change] = event.split(':');
      if (change === 'paused') fake.paused = true;
      if (change === 'ended') fake.ended = true;
      send(name);
    }
    vi.advanceTimersByTime(10 * STALL_MS);
    expect(calls).toEqual([]);
    expect(stalled).not.toHaveBeenCalled();
  });

  it('is no longer watched once uninstalled', () => {
    const { calls, send } = video();
    send('playing');
    uninstall();
    vi.advanceTimersByTime(10 * STALL_MS);
    send('playing');
    vi.advanceTimersByTime(10 * STALL_MS);
    expect(calls).toEqual([]);
  });
});
