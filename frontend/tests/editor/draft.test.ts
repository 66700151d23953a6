import { describe, expect, it } from 'vitest';
import {
  addClip,
  cutSpan,
  emptyDraft,
  emptyEdits,
  keptMs,
  readDraft,
  removeClip,
  sections,
  segmentKey,
  splitAt,
  toggleDeleted,
} from '../../src/editor/draft';

describe('segment keys', () => {
  it.each([
    [0.1, '0.100'],
    [0.0625, '0.063'],
    [0.9995, '1.000'],
    [0, '0.000'],
    [0.25, '0.250'],
    [0.1234, '0.123'],
  ])('%f is keyed %s, as the renderer keys it', (start, key) => {
    expect(segmentKey(start)).toBe(key);
  });
});

describe('the draft', () => {
  it('reads null as an empty draft and keeps every key when read back', () => {
    expect(readDraft(null)).toEqual(emptyDraft());
    const stored = {
      v: 1,
      cuts: [0.5],
      deleted: ['0.500'],
      removedLines: [3],
      trim: { l: 0.1, r: 0.9 },
      clips: [{ id: 'x', title: 'X', durationMs: 1500 }],
    };
    const draft = readDraft(stored);
    expect(draft.clips[0].edits).toEqual(emptyEdits());
    expect(Object.keys(draft)).toEqual(expect.arrayContaining(['v', 'cuts', 'deleted', 'removedLines', 'trim', 'clips']));
  });

  it('splits at the playhead, keeps halves of a deleted section deleted, and refuses outside the window', () => {
    const edits = { ...emptyEdits(), trim: { l: 0.2, r: 0.8 } };
    expect(splitAt(edits, 0.1)).toBeNull();
    expect(splitAt(edits, 0.8)).toBeNull();
    const split = splitAt(edits, 0.5)!;
    expect(sections(split).map((s) => [s.start, s.end])).toEqual([
      [0.2, 0.5],
      [0.5, 0.8],
    ]);
    const deleted = toggleDeleted(split, '0.500');
    const again = splitAt(deleted, 0.6)!;
    expect(sections(again).map((s) => s.deleted)).toEqual([false, true, true]);
  });

  it('cuts a span out and counts what is kept', () => {
    const cut = cutSpan(emptyEdits(), 0.25, 0.5);
    expect(cut.cuts).toEqual([0.25, 0.5]);
    expect(sections(cut).map((s) => s.deleted)).toEqual([false, true, false]);
    expect(keptMs(cut, 10_000)).toBeCloseTo(7500, 6);
  });

  it('turns into a timeline when a clip is added and back into a single draft when it is removed', () => {
    const self = { id: 'me', title: 'Me', durationMs: 1000 };
    const other = { id: 'other', title: 'Other', durationMs: 2000 };
    const atEnd = addClip(emptyDraft(), self, other, false);
    expect(atEnd.clips.map((c) => c.id)).toEqual(['me', 'other']);
    const atStart = addClip(atEnd, self, { ...other, id: 'intro' }, true);
    expect(atStart.clips.map((c) => c.id)).toEqual(['intro', 'me', 'other']);
    expect(removeClip(removeClip(atStart, 0, 'me'), 1, 'me').clips).toEqual([]);
  });
});
