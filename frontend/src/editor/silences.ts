// Silence removal: quiet stretches of at least 600 ms inside the kept window become cuts.
import { sectionAt, type ClipEdits, type SectionTable } from './draft';

export const SILENCE_MIN_MS = 600;
export const SILENCE_FLOOR = 0.02;
export const SILENCE_RELATIVE = 0.15;
// A silence touching a trim edge is left to the trim handles.
export const SILENCE_EDGE = 0.005;

export interface Peak {
  min: number;
  max: number;
}

export function silenceThreshold(levels: readonly number[]): number {
  const loudest = levels.reduce((m, v) => Math.max(m, v), 0);
  return Math.max(SILENCE_FLOOR, SILENCE_RELATIVE * loudest);
}

// Quiet runs of buckets as fractions [start, end) of the clip.
export function silentRuns(peaks: readonly Peak[], durationMs: number): [number, number][] {
  const n = peaks.length;
  if (n === 0 || !(durationMs > 0)) return [];
  const levels = peaks.map((p) => Math.max(Math.abs(p.min), Math.abs(p.max)));
  const threshold = silenceThreshold(levels);
  const bucketMs = durationMs / n;
  const runs: [number, number][] = [];
  let start = -1;
  for (let i = 0; i <= n; i++) {
    const quiet = i < n && levels[i] < threshold;
    if (quiet && start < 0) start = i;
    if (!quiet && start >= 0) {
      if ((i - start) * bucketMs >= SILENCE_MIN_MS) runs.push([start / n, i / n]);
      start = -1;
    }
  }
  return runs;
}

// Ranges from `detect_silences` ({startMs, endMs}) as fractions.
export function rangesToFractions(ranges: unknown, durationMs: number): [number, number][] {
  if (!Array.isArray(ranges) || !(durationMs > 0)) return [];
  return ranges.flatMap((r) => {
    if (!r || typeof r !== 'object') return [];
    const { startMs, endMs } = r as { startMs?: unknown; endMs?: unknown };
    if (typeof startMs !== 'number' || typeof endMs !== 'number' || !(endMs > startMs)) return [];
    return [[startMs / durationMs, endMs / durationMs] as [number, number]];
  });
}

// The candidates that become cuts: clipped to the trim window, dropped at its edges and where
// they start inside a section already deleted.
export function silenceCuts(runs: readonly [number, number][], edits: ClipEdits, table: SectionTable): [number, number][] {
  const { l, r } = edits.trim;
  return runs.flatMap(([a, b]) => {
    const start = Math.max(a, l);
    const end = Math.min(b, r);
    if (!(end > start)) return [];
    if (Math.abs(start - l) < SILENCE_EDGE || Math.abs(end - r) < SILENCE_EDGE) return [];
    if (sectionAt(table, start)?.deleted) return [];
    return [[start, end] as [number, number]];
  });
}
