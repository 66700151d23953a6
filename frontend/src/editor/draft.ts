// The edit draft of one item: kept window (trim), cut points and deleted segments, all as
// fractions 0..1 of the clip, and for a timeline the tray of clips with their own edits.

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

// Key of the segment that starts at a fraction: rounded half up to three decimals.
export function segmentKey(start: number): string {
  const rounded = Math.round(Math.abs(start) * 1000 + 1e-9) / 1000;
  const text = rounded.toFixed(3);
  return start < 0 && rounded !== 0 ? `-${text}` : text;
}

export interface Section {
  start: number;
  end: number;
  key: string;
  deleted: boolean;
}

// The sections between the trim edges and the cuts inside them.
export function sections(edits: ClipEdits): Section[] {
  const { l, r } = edits.trim;
  const inner = edits.cuts.filter((c) => l + CUT_EDGE_MARGIN < c && c < r - CUT_EDGE_MARGIN).sort((a, b) => a - b);
  const bounds = [l, ...inner, r];
  const out: Section[] = [];
  for (let i = 0; i + 1 < bounds.length; i++) {
    const key = segmentKey(bounds[i]);
    out.push({ start: bounds[i], end: bounds[i + 1], key, deleted: edits.deleted.includes(key) });
  }
  return out;
}

export function sectionAt(edits: ClipEdits, at: number): Section | undefined {
  return sections(edits).find((s) => s.start <= at && at < s.end);
}

// Splits the section under the playhead; null when the playhead is outside the kept window.
export function splitAt(edits: ClipEdits, at: number): ClipEdits | null {
  const { l, r } = edits.trim;
  if (!(at > l + CUT_EDGE_MARGIN && at < r - CUT_EDGE_MARGIN)) return null;
  if (edits.cuts.some((c) => Math.abs(c - at) < 0.004)) return edits;
  const before = sectionAt(edits, at);
  const cuts = [...edits.cuts, at].sort((a, b) => a - b);
  // Both halves of a deleted section stay deleted.
  const deleted = before?.deleted ? [...edits.deleted, segmentKey(at)] : edits.deleted;
  return { ...edits, cuts, deleted };
}

export function toggleDeleted(edits: ClipEdits, key: string): ClipEdits {
  const deleted = edits.deleted.includes(key) ? edits.deleted.filter((k) => k !== key) : [...edits.deleted, key];
  return { ...edits, deleted };
}

export function setTrim(edits: ClipEdits, trim: Trim): ClipEdits {
  const l = Math.max(0, Math.min(1, trim.l));
  const r = Math.max(0, Math.min(1, trim.r));
  if (!(l < r)) return edits;
  return { ...edits, trim: { l, r } };
}

// Cuts [start, end) out: both ends become cuts and the section between them is deleted.
export function cutSpan(edits: ClipEdits, start: number, end: number): ClipEdits {
  let next = edits;
  for (const at of [start, end]) next = splitAt(next, at) ?? next;
  const section = sections(next).find((s) => Math.abs(s.start - start) < 0.004);
  if (!section || section.deleted) return next;
  return toggleDeleted(next, section.key);
}

// The kept length of a clip in milliseconds.
export function keptMs(edits: ClipEdits, durationMs: number): number {
  return sections(edits)
    .filter((s) => !s.deleted)
    .reduce((sum, s) => sum + (s.end - s.start) * durationMs, 0);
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
