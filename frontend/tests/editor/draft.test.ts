import { describe, expect, it } from 'vitest';
import {
  addClip,
  cutSpans,
  emptyDraft,
  emptyEdits,
  isDeleted,
  readDraft,
  removeClip,
  splitAt,
  toggleDeleted,
  type ClipEdits,
} from '../../src/editor/draft';
import { recordedSections } from './recorded_sections';

const tableOf = recordedSections;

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

  it('splits at the playhead, keeps halves of a deleted section deleted, and refuses outside the window', async () => {
    const edits = { ...emptyEdits(), trim: { l: 0.2, r: 0.8 } };
    expect(await splitAt(edits, 0.1, tableOf)).toBeNull();
    expect(await splitAt(edits, 0.8, tableOf)).toBeNull();
    const split = (await splitAt(edits, 0.5, tableOf))!;
    const table = await tableOf(split);
    expect(table.sections.map((s) => [s.start, s.end])).toEqual([
      [0.2, 0.5],
      [0.5, 0.8],
    ]);
    // The key deleted is the one the table gives the section.
    const deleted = toggleDeleted(split, table.sections[1]);
    expect(deleted.deleted).toEqual([table.sections[1].key]);
    const again = (await splitAt(deleted, 0.6, tableOf))!;
    expect((await tableOf(again)).sections.map((s) => s.deleted)).toEqual([false, true, true]);
    // A point within 0.004 of a cut adds nothing.
    expect(await splitAt(again, 0.603, tableOf)).toBe(again);
  });

  it('cuts a span out, deleting the section the table names, and the table counts what is kept', async () => {
    const cut = await cutSpans(emptyEdits(), [[0.25, 0.5]], tableOf);
    expect(cut.cuts).toEqual([0.25, 0.5]);
    const table = await tableOf(cut);
    expect(table.sections.map((s) => s.deleted)).toEqual([false, true, false]);
    expect(table.keptMs).toBe(table.durationMs - (table.sections[1].endMs - table.sections[1].startMs));
  });

  it('restores a section an older page deleted under its own key by dropping that key', async () => {
    // 0.7585 lies just below the half-thousandth: the table keys it "0.758", the older page "0.759".
    const old: ClipEdits = { ...emptyEdits(), cuts: [0.7585], deleted: ['0.759'] };
    const last = (await tableOf(old)).sections[1];
    expect([last.key, last.deleted, last.deletedBy]).toEqual(['0.758', true, ['0.759']]);
    expect(isDeleted(old, last)).toBe(true);
    const restored = toggleDeleted(old, last);
    expect(restored.deleted).toEqual([]);
    expect((await tableOf(restored)).sections.map((s) => s.deleted)).toEqual([false, false]);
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
