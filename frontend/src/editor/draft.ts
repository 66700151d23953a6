// The edit draft of one item: kept window (trim), cut points and deleted segments, all as
// fractions 0..1 of the clip, and for a timeline the tray of clips with their own edits.
import type { CommandReplies } from '../ipc_contract';

export interface Trim {
  l: number;
  r: number;
}

export interface ClipEdits {
  cuts: number[];
  deleted: string[];
  removedLines: number[];
  trim: Trim;
}

export interface DraftClip {
  id: string;
  title: string;
  durationMs: number;
  edits: ClipEdits;
}

export interface Draft extends ClipEdits {
  v: 1;
  clips: DraftClip[];
}

// Cuts this close to a trim edge split nothing (the renderer ignores them too).
export const CUT_EDGE_MARGIN = 0.001;

export function emptyEdits(): ClipEdits {
  return { cuts: [], deleted: [], removedLines: [], trim: { l: 0, r: 1 } };
}

export function emptyDraft(): Draft {
  return { v: 1, ...emptyEdits(), clips: [] };
}

function numbers(value: unknown): number[] {
  return Array.isArray(value) ? value.filter((n): n is number => typeof n === 'number' && Number.isFinite(n)) : [];
}

function readEdits(value: unknown): ClipEdits {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const trim = (v.trim && typeof v.trim === 'object' ? v.trim : {}) as Record<string, unknown>;
  const l = typeof trim.l === 'number' ? trim.l : 0;
  const r = typeof trim.r === 'number' ? trim.r : 1;
  return {
    cuts: numbers(v.cuts),
    deleted: Array.isArray(v.deleted) ? v.deleted.filter((k): k is string => typeof k === 'string') : [],
    removedLines: numbers(v.removedLines).filter((n) => Number.isInteger(n) && n >= 0),
    trim: l < r ? { l, r } : { l: 0, r: 1 },
  };
}

// `get_edits` answers null for an item without a draft.
export function readDraft(value: unknown): Draft {
  if (!value || typeof value !== 'object') return emptyDraft();
  const v = value as Record<string, unknown>;
  const clips = Array.isArray(v.clips)
    ? v.clips.flatMap((c) => {
        if (!c || typeof c !== 'object') return [];
        const e = c as Record<string, unknown>;
        if (typeof e.id !== 'string') return [];
        return [
          {
            id: e.id,
            title: typeof e.title === 'string' ? e.title : '',
            durationMs: typeof e.durationMs === 'number' ? e.durationMs : 0,
            edits: readEdits(e.edits),
          },
        ];
      })
    : [];
  return { v: 1, ...readEdits(v), clips };
}

// The sections of a clip's edits come from the back end's table (`edit_sections`): it alone
// bounds them and names them, so what the editor shows deleted is what the render drops.
export type SectionTable = CommandReplies['edit_sections'];
export type Section = SectionTable['sections'][number];
export type SectionsOf = (edits: ClipEdits) => Promise<SectionTable>;

// Cuts closer than this to one already there add nothing.
export const CUT_SPACING = 0.004;

export function sectionAt(table: SectionTable | null, at: number): Section | undefined {
  return table?.sections.find((s) => s.start <= at && at < s.end);
}

// Whether the edits delete the section: by its key, or by a key an older page wrote for it.
export function isDeleted(edits: ClipEdits, section: Section): boolean {
  return edits.deleted.includes(section.key) || section.deletedBy.some((k) => edits.deleted.includes(k));
}

// Restoring drops every key that deletes the section; deleting lists its key.
export function toggleDeleted(edits: ClipEdits, section: Section): ClipEdits {
  if (isDeleted(edits, section)) {
    const keys = new Set([section.key, ...section.deletedBy]);
    return { ...edits, deleted: edits.deleted.filter((k) => !keys.has(k)) };
  }
  return { ...edits, deleted: [...edits.deleted, section.key] };
}

function inside(edits: ClipEdits, at: number): boolean {
  return at > edits.trim.l + CUT_EDGE_MARGIN && at < edits.trim.r - CUT_EDGE_MARGIN;
}

// Adds cut points (those inside the window and clear of existing cuts), keeps both halves of a
// split deleted section deleted, then deletes the sections starting at `remove`.
async function addCuts(edits: ClipEdits, points: number[], remove: number[], sectionsOf: SectionsOf): Promise<ClipEdits> {
  const before = await sectionsOf(edits);
  const cuts = [...edits.cuts];
  const added: number[] = [];
  for (const at of points) {
    if (!inside(edits, at) || cuts.some((c) => Math.abs(c - at) < CUT_SPACING)) continue;
    cuts.push(at);
    added.push(at);
  }
  cuts.sort((a, b) => a - b);
  const split = { ...edits, cuts };
  const after = added.length > 0 ? await sectionsOf(split) : before;
  const deleted = [...edits.deleted];
  const starting = (at: number, near: number) => after.sections.find((s) => Math.abs(s.start - at) < near);
  for (const at of added) {
    const under = sectionAt(before, at);
    const half = starting(at, 1e-12);
    if (under && half && isDeleted(edits, under) && !deleted.includes(half.key)) deleted.push(half.key);
  }
  for (const at of remove) {
    const section = starting(at, CUT_SPACING);
    if (section && !isDeleted({ ...split, deleted }, section)) deleted.push(section.key);
  }
  return { ...split, deleted };
}

// Splits the section under the playhead; null when the playhead is outside the kept window.
export async function splitAt(edits: ClipEdits, at: number, sectionsOf: SectionsOf): Promise<ClipEdits | null> {
  if (!inside(edits, at)) return null;
  if (edits.cuts.some((c) => Math.abs(c - at) < CUT_SPACING)) return edits;
  return addCuts(edits, [at], [], sectionsOf);
}

// Cuts each span [start, end) out: both ends become cuts and the section between is deleted.
export async function cutSpans(edits: ClipEdits, spans: readonly [number, number][], sectionsOf: SectionsOf): Promise<ClipEdits> {
  if (spans.length === 0) return edits;
  return addCuts(edits, spans.flat(), spans.map(([start]) => start), sectionsOf);
}

export function setTrim(edits: ClipEdits, trim: Trim): ClipEdits {
  const l = Math.max(0, Math.min(1, trim.l));
  const r = Math.max(0, Math.min(1, trim.r));
  if (!(l < r)) return edits;
  return { ...edits, trim: { l, r } };
}

// The timeline: adding another clip turns the single draft into a tray holding this item too.
export function addClip(draft: Draft, self: Omit<DraftClip, 'edits'>, clip: Omit<DraftClip, 'edits'>, atStart: boolean): Draft {
  const tray = draft.clips.length > 0 ? draft.clips : [{ ...self, edits: emptyEdits() }];
  const added = { ...clip, edits: emptyEdits() };
  return { ...draft, clips: atStart ? [added, ...tray] : [...tray, added] };
}

export function removeClip(draft: Draft, index: number, selfId: string): Draft {
  const clips = draft.clips.filter((_, i) => i !== index);
  // A tray of this item alone is a single-clip draft again.
  return { ...draft, clips: clips.length === 1 && clips[0].id === selfId ? [] : clips };
}
