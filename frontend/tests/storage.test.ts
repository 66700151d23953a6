import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as storage from '../src/storage';

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

// Every reader with its default, read from empty storage.
const readers: [string, () => unknown, unknown][] = [
  ['theme', storage.readTheme, 'system'],
  ['text size', storage.readTextSize, 1],
  ['mode', storage.readMode, 'display'],
  ['mic', storage.readMic, true],
  ['system audio', storage.readSys, true],
  ['camera', storage.readCam, false],
  ['devtools', storage.readDevtools, false],
  ['detail seam', storage.readDetailSeam, 0.66],
  ['rate', storage.readRate, 1],
  ['volume', storage.readVolume, 1],
  ['resume', () => storage.readResume('m1'), null],
  ['round bubble', () => storage.readBubbleSize(false), null],
  ['rect bubble', () => storage.readBubbleSize(true), null],
  ['speaker hint', () => storage.readSpeakerHintDismissed(7), false],
];

describe('defaults', () => {
  it.each(readers)('%s reads its default from empty storage', (_, read, expected) => {
    expect(read()).toEqual(expected);
  });

  it.each(readers)('%s reads its default when storage throws', (_, read, expected) => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('SecurityError');
    });
    expect(read()).toEqual(expected);
  });

  it('reads defaults and writes nothing when localStorage itself cannot be reached', () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new Error('access denied');
    });
    expect(storage.readTheme()).toBe('system');
    expect(() => storage.writeTheme('dark')).not.toThrow();
    expect(() => storage.writeResume('m', 30, 100)).not.toThrow();
  });

  it('swallows a failing write', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    expect(() => storage.writeMic(false)).not.toThrow();
    expect(() => storage.writeBubbleSize(true, 400)).not.toThrow();
    expect(() => storage.writeSpeakerHintDismissed('t1')).not.toThrow();
  });
});

describe('stored values', () => {
  // key, stored text, reader, value read
  it.each<[string, string, () => unknown, unknown]>([
    ['qo-theme', 'dark', storage.readTheme, 'dark'],
    ['qo-theme', 'light', storage.readTheme, 'light'],
    ['qo-theme', 'Dark', storage.readTheme, 'system'],
    ['qo-text-size', '0.9', storage.readTextSize, 0.9],
    ['qo-text-size', '1.25', storage.readTextSize, 1.25],
    ['qo-text-size', '1.3', storage.readTextSize, 1],
    ['qo-text-size', 'big', storage.readTextSize, 1],
    ['qo-mode', 'audio', storage.readMode, 'audio'],
    ['qo-mode', 'tab', storage.readMode, 'display'],
    ['qo-mic', '0', storage.readMic, false],
    ['qo-mic', 'false', storage.readMic, true],
    ['qo-sys', '0', storage.readSys, false],
    ['qo-sys', '', storage.readSys, true],
    ['qo-cam', '1', storage.readCam, true],
    ['qo-cam', 'true', storage.readCam, false],
    ['qo-devtools', '1', storage.readDevtools, true],
    ['qo-devtools', 'yes', storage.readDevtools, false],
    ['qo-detail-seam', '0.5', storage.readDetailSeam, 0.5],
    ['qo-detail-seam', '0.1', storage.readDetailSeam, 0.25],
    ['qo-detail-seam', '0.9', storage.readDetailSeam, 0.75],
    ['qo-detail-seam', '{"transcript":0.4}', storage.readDetailSeam, 0.4],
    ['qo-detail-seam', '{"transcript":"0.4"}', storage.readDetailSeam, 0.66],
    ['qo-detail-seam', '{"notes":0.4}', storage.readDetailSeam, 0.66],
    ['qo-detail-seam', '"0.4"', storage.readDetailSeam, 0.66],
    ['qo-detail-seam', 'not json', storage.readDetailSeam, 0.66],
    ['qo-rate', '1.5', storage.readRate, 1.5],
    ['qo-rate', '3', storage.readRate, 3],
    ['qo-rate', '1.3', storage.readRate, 1],
    ['qo-rate', '4', storage.readRate, 1],
    ['qo-vol', '0.3', storage.readVolume, 0.3],
    ['qo-vol', '0', storage.readVolume, 0],
    ['qo-vol', '2', storage.readVolume, 1],
    ['qo-vol', '-1', storage.readVolume, 0],
    ['qo-vol', 'loud', storage.readVolume, 1],
    ['qo-bubble-size', '200', () => storage.readBubbleSize(false), 200],
    ['qo-bubble-size', '500', () => storage.readBubbleSize(false), 320],
    ['qo-bubble-size', '20', () => storage.readBubbleSize(false), 100],
    ['qo-bubble-size', 'wide', () => storage.readBubbleSize(false), null],
    ['qo-bubble-size-rect', '500', () => storage.readBubbleSize(true), 500],
    ['qo-bubble-size-rect', '900', () => storage.readBubbleSize(true), 720],
    ['qo-hint-spk-dropped-42', '1', () => storage.readSpeakerHintDismissed(42), true],
    ['qo-hint-spk-dropped-42', '0', () => storage.readSpeakerHintDismissed(42), false],
    ['qo-hint-spk-dropped-41', '1', () => storage.readSpeakerHintDismissed(42), false],
  ])('%s = %j reads as expected', (key, raw, read, expected) => {
    localStorage.setItem(key, raw);
    expect(read()).toEqual(expected);
  });

  it('writes values under their keys in the stored forms', () => {
    storage.writeTheme('light');
    storage.writeTextSize(1.1);
    storage.writeMode('window');
    storage.writeMic(false);
    storage.writeSys(true);
    storage.writeCam(true);
    storage.writeDevtools(false);
    storage.writeDetailSeam(0.9);
    storage.writeRate(1.75);
    storage.writeVolume(1.5);
    storage.writeBubbleSize(false, 250.4);
    storage.writeBubbleSize(true, 50);
    storage.writeSpeakerHintDismissed('tx-9');
    expect({ ...localStorage }).toEqual({
      'qo-theme': 'light',
      'qo-text-size': '1.1',
      'qo-mode': 'window',
      'qo-mic': '0',
      'qo-sys': '1',
      'qo-cam': '1',
      'qo-devtools': '0',
      'qo-detail-seam': '0.75',
      'qo-rate': '1.75',
      'qo-vol': '1',
      'qo-bubble-size': '250',
      'qo-bubble-size-rect': '100',
      'qo-hint-spk-dropped-tx-9': '1',
    });
  });
});

describe('resume positions', () => {
  const table = () => JSON.parse(localStorage.getItem('qo-resume') ?? '{}');

  it('stores a position in the middle of a clip with its time', () => {
    storage.writeResume('clip', 42.5, 120, 1_000);
    expect(storage.readResume('clip')).toBe(42.5);
    expect(table()).toEqual({ clip: { t: 42.5, at: 1_000 } });
  });

  // position, clip length: none of these is stored, and each deletes an old entry
  it.each([
    [4.9, 120, 'near the start'],
    [0, 120, 'at the start'],
    [115.1, 120, 'near the end'],
    [120, 120, 'at the end'],
    [5, 10, 'in a clip of 10 s'],
    [3, 8, 'in a clip shorter than 10 s'],
    [Number.NaN, 120, 'unknown position'],
    [30, Number.NaN, 'unknown length'],
  ])('does not keep %s s of %s s (%s)', (t, duration) => {
    storage.writeResume('clip', 60, 120, 1);
    storage.writeResume('other', 60, 120, 2);
    storage.writeResume('clip', t, duration, 3);
    expect(storage.readResume('clip')).toBeNull();
    expect(table()).toEqual({ other: { t: 60, at: 2 } });
  });

  it('keeps positions exactly 5 s from either end of a clip longer than 10 s', () => {
    storage.writeResume('a', 5, 11, 1);
    storage.writeResume('b', 6, 11, 1);
    expect(storage.readResume('a')).toBe(5);
    expect(storage.readResume('b')).toBe(6);
  });

  it('drops the entry with the oldest time when the 201st is stored', () => {
    // Written out of time order so the oldest is neither first nor last in the object.
    const stored: Record<string, { t: number; at: number }> = {};
    for (let i = 0; i < 200; i++) stored[`m${i}`] = { t: 30, at: 10_000 + ((i * 7919) % 200) };
    localStorage.setItem('qo-resume', JSON.stringify(stored));
    const oldest = Object.keys(stored).find((id) => stored[id].at === 10_000)!;

    storage.writeResume('new', 50, 100, 20_000);

    const after = table();
    expect(Object.keys(after)).toHaveLength(200);
    expect(after[oldest]).toBeUndefined();
    expect(after.new).toEqual({ t: 50, at: 20_000 });
  });

  it('updates an existing entry without dropping another one', () => {
    const stored: Record<string, { t: number; at: number }> = {};
    for (let i = 0; i < 200; i++) stored[`m${i}`] = { t: 30, at: 1_000 + i };
    localStorage.setItem('qo-resume', JSON.stringify(stored));
    storage.writeResume('m5', 70, 100, 5_000);
    const after = table();
    expect(Object.keys(after)).toHaveLength(200);
    expect(after.m5).toEqual({ t: 70, at: 5_000 });
    expect(after.m0).toEqual({ t: 30, at: 1_000 });
  });

  it('reads past malformed entries and a malformed table', () => {
    localStorage.setItem('qo-resume', JSON.stringify({ good: { t: 12, at: 1 }, bad: { t: '12', at: 1 }, worse: 5 }));
    expect(storage.readResume('good')).toBe(12);
    expect(storage.readResume('bad')).toBeNull();
    localStorage.setItem('qo-resume', '[1,2');
    expect(storage.readResume('good')).toBeNull();
    storage.writeResume('fresh', 20, 60, 9);
    expect(table()).toEqual({ fresh: { t: 20, at: 9 } });
  });
});
