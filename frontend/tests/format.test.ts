import { describe, expect, it } from 'vitest';
import {
  chapterReference,
  clipReference,
  formatAbsoluteDate,
  formatDuration,
  formatRelative,
  mediaUrl,
  parseStoredTimestamp,
  taskReference,
} from '../src/format';

describe('formatDuration', () => {
  it.each([
    [0, '0:00'],
    [5, '0:05'],
    [59.99, '0:59'],
    [60, '1:00'],
    [754, '12:34'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3661, '1:01:01'],
    [36_000 + 5 * 60 + 9, '10:05:09'],
    [-4, '0:00'],
    [Number.NaN, '0:00'],
  ])('%s s reads %s', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });
});

describe('stored timestamps', () => {
  it('reads the stored text as UTC whatever the local zone', () => {
    expect(parseStoredTimestamp('2024-03-05 14:07:09').toISOString()).toBe('2024-03-05T14:07:09.000Z');
  });

  it('gives an invalid date, shown as nothing, for text that is not a timestamp', () => {
    const date = parseStoredTimestamp('yesterday');
    expect(Number.isNaN(date.getTime())).toBe(true);
    expect(formatAbsoluteDate(date)).toBe('');
    expect(formatRelative(date)).toBe('');
  });

  it('shows month, day, year, hour and minute', () => {
    const text = formatAbsoluteDate(new Date(2024, 2, 5, 14, 7), 'en-US');
    expect(text).toMatch(/Mar/);
    expect(text).toMatch(/5/);
    expect(text).toMatch(/2024/);
    expect(text).toMatch(/2:07/);
  });
});

describe('formatRelative', () => {
  const now = Date.UTC(2025, 0, 1);
  const ago = (seconds: number) => new Date(now - seconds * 1000);
  const MIN = 60;
  const HOUR = 3600;
  const DAY = 86_400;
  it.each([
    [0, 'just now'],
    [59, 'just now'],
    [-300, 'just now'],
    [MIN, '1 min ago'],
    [5 * MIN + 30, '5 min ago'],
    [HOUR - 1, '59 min ago'],
    [HOUR, '1h ago'],
    [3 * HOUR, '3h ago'],
    [DAY - 1, '23h ago'],
    [DAY, '1d ago'],
    [2 * DAY, '2d ago'],
    [7 * DAY - 1, '6d ago'],
    [7 * DAY, '1w ago'],
    [29 * DAY, '4w ago'],
    [30 * DAY, '1 month ago'],
    [59 * DAY, '1 month ago'],
    [60 * DAY, '2 months ago'],
    [364 * DAY, '12 months ago'],
    [365 * DAY, '1 year ago'],
    [3 * 365 * DAY + 10 * DAY, '3 years ago'],
  ])('%s s ago reads %s', (seconds, text) => {
    expect(formatRelative(ago(seconds), now)).toBe(text);
  });
});

describe('mediaUrl', () => {
  it.each([
    ['clip.mp4', 'media://localhost/clip.mp4'],
    ['thumbnails/abc.jpg', 'media://localhost/thumbnails/abc.jpg'],
    ['2024/My Talk #1.mp4', 'media://localhost/2024/My%20Talk%20%231.mp4'],
    ['Café/réunion?.webm', 'media://localhost/Caf%C3%A9/r%C3%A9union%3F.webm'],
    ['a%b/100%.json', 'media://localhost/a%25b/100%25.json'],
  ])('addresses %s as %s', (path, url) => {
    expect(mediaUrl(path)).toBe(url);
  });

  it('uses the shell\'s loopback media route when the shell announces one', () => {
    const globals = window as unknown as Record<string, unknown>;
    globals.__QO_MEDIA_BASE__ = 'http://127.0.0.1:4000/media/';
    globals.__QO_MEDIA_KEY__ = 'k&y#1';
    try {
      expect(mediaUrl('My Talk #1.mp4')).toBe('http://127.0.0.1:4000/media/My%20Talk%20%231.mp4?key=k%26y%231');
    } finally {
      delete globals.__QO_MEDIA_BASE__;
      delete globals.__QO_MEDIA_KEY__;
    }
  });

  it('uses the bridge\'s /media/ route with the page\'s key in a browser', () => {
    const before = window.location.href;
    window.history.replaceState(null, '', '/index.html?key=a%2Bb%3F&label=main#library');
    try {
      expect(mediaUrl('a b.mp4')).toBe('/media/a%20b.mp4?key=a%2Bb%3F');
    } finally {
      window.history.replaceState(null, '', before);
    }
  });
});

describe('copyable references', () => {
  it.each([
    [clipReference('m-1'), 'QO_CLIP_ID:m-1'],
    [clipReference('m-1', 61_500), 'QO_CLIP_ID:m-1@61500'],
    [clipReference('m-1', 0), 'QO_CLIP_ID:m-1@0'],
    [clipReference('m-1', 12.6), 'QO_CLIP_ID:m-1@13'],
    [chapterReference('m-1', 3), 'QO_CHAPTER_ID:m-1/3'],
    [chapterReference('m-1', 'c9', 2000), 'QO_CHAPTER_ID:m-1/c9@2000'],
    [taskReference('m-1', 't2'), 'QO_TASK_ID:m-1/t2'],
    [taskReference('m-1', 4, 90_000), 'QO_TASK_ID:m-1/4@90000'],
  ])('%s', (actual, expected) => {
    expect(actual).toBe(expected);
  });
});
