import { beforeEach, describe, expect, it, vi } from 'vitest';
import { RESUME_WRITE_EVERY_MS, ResumeWriter } from '../../src/clip/resume';
import { readResume, writeResume } from '../../src/storage';

describe('resume positions while playing', () => {
  beforeEach(() => localStorage.clear());

  it('writes at most once every 5 s while playing, and once more on close', () => {
    const write = vi.fn();
    const writer = new ResumeWriter('m', write);
    writer.playing(10, 100, 1_000);
    writer.playing(11, 100, 1_000 + RESUME_WRITE_EVERY_MS - 1);
    writer.playing(15, 100, 1_000 + RESUME_WRITE_EVERY_MS);
    writer.close(16.5, 100, 7_000);
    expect(write.mock.calls.map((c) => c[1])).toEqual([10, 15, 16.5]);
  });

  it.each([
    ['in the middle', 42, 120, 42],
    ['within 5 s of the start', 4.9, 120, null],
    ['within 5 s of the end', 115.5, 120, null],
    ['in a clip of 10 s', 5, 10, null],
  ])('reopening a clip left %s continues at %s', (_name, t, duration, expected) => {
    const writer = new ResumeWriter('clip', writeResume);
    writer.close(t, duration, 1);
    expect(readResume('clip')).toBe(expected);
  });

  it('deletes an old position when the clip is left near its end', () => {
    const writer = new ResumeWriter('clip', writeResume);
    writer.close(60, 120, 1);
    writer.close(118, 120, 2);
    expect(readResume('clip')).toBeNull();
  });
});
