import { describe, expect, it } from 'vitest';
import { emptyEdits, type ClipEdits } from '../../src/editor/draft';
import { rangesToFractions, silenceCuts, silenceThreshold, silentRuns, type Peak } from '../../src/editor/silences';
import { recordedSections } from './recorded_sections';

// 100 buckets over 10 s: one bucket is 100 ms.
function trace(levels: number[]): Peak[] {
  return levels.map((l) => ({ min: -l, max: l * 0.5 }));
}

function loudWithGaps(gaps: [number, number][], loud = 0.5, quiet = 0.01): Peak[] {
  const levels = Array.from({ length: 100 }, () => loud);
  for (const [from, to] of gaps) for (let i = from; i < to; i++) levels[i] = quiet;
  return trace(levels);
}

describe('the silence threshold', () => {
  it.each([
    [0.1, 0.02],
    [0.5, 0.075],
    [1, 0.15],
    [0, 0.02],
  ])('a loudest level of %f gives %f', (loudest, threshold) => {
    expect(silenceThreshold([0.001, loudest / 2, loudest])).toBeCloseTo(threshold, 10);
  });

  it('takes the level of a bucket from the larger of |min| and |max|', () => {
    // Loudest is 0.4 through min alone: threshold 0.06; a bucket at 0.05 either way is quiet.
    const peaks: Peak[] = [{ min: -0.4, max: 0.1 }, ...Array.from({ length: 9 }, () => ({ min: -0.05, max: 0.05 }))];
    expect(silentRuns(peaks, 1000)).toEqual([[0.1, 1]]);
  });
});

describe('silent runs', () => {
  it('keeps runs of at least 600 ms and drops shorter ones', () => {
    const peaks = loudWithGaps([
      [10, 16], // 600 ms
      [30, 35], // 500 ms
      [60, 75], // 1500 ms
    ]);
    expect(silentRuns(peaks, 10_000)).toEqual([
      [0.1, 0.16],
      [0.6, 0.75],
    ]);
  });

  it('finds nothing without peaks or duration', () => {
    expect(silentRuns([], 10_000)).toEqual([]);
    expect(silentRuns(loudWithGaps([[10, 20]]), 0)).toEqual([]);
  });
});

describe('silence cuts', () => {
  const trimmed: ClipEdits = { ...emptyEdits(), trim: { l: 0.2, r: 0.9 } };

  it.each<[string, [number, number][], ClipEdits, [number, number][]]>([
    ['inside the window', [[0.4, 0.5]], trimmed, [[0.4, 0.5]]],
    ['reaching past the left edge is clipped, then dropped at the edge', [[0.1, 0.3]], trimmed, []],
    ['reaching past the right edge is clipped, then dropped at the edge', [[0.85, 0.95]], trimmed, []],
    ['starting within 0.005 of the left edge', [[0.204, 0.3]], trimmed, []],
    ['ending within 0.005 of the right edge', [[0.5, 0.896]], trimmed, []],
    ['just outside the 0.005 margin', [[0.206, 0.3]], trimmed, [[0.206, 0.3]]],
    ['wholly outside the window', [[0.92, 0.98]], trimmed, []],
  ])('a candidate %s', async (_name, runs, edits, expected) => {
    expect(silenceCuts(runs, edits, await recordedSections(edits))).toEqual(expected);
  });

  it('drops a candidate that starts in a section already deleted', async () => {
    const edits: ClipEdits = { ...emptyEdits(), cuts: [0.3, 0.6], deleted: ['0.300'] };
    expect(silenceCuts([[0.4, 0.5], [0.7, 0.8]], edits, await recordedSections(edits))).toEqual([[0.7, 0.8]]);
  });

  it('treats the back end ranges like the peaks', async () => {
    const runs = rangesToFractions([{ startMs: 4000, endMs: 5000 }, { startMs: 7000, endMs: 6000 }, null], 10_000);
    expect(runs).toEqual([[0.4, 0.5]]);
    expect(silenceCuts(runs, trimmed, await recordedSections(trimmed))).toEqual([[0.4, 0.5]]);
  });
});
