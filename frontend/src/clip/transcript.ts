// The transcript as the clip page shows it: segments, their speakers, runs of one speaker,
// and search inside it.
import { speakerColor, speakerLabel, unnamedSpeakerColor } from '../speakers';

export interface Segment {
  startMs: number;
  endMs: number;
  text: string;
  speaker: number | null;
}

export interface TranscriptRecord {
  id: string;
  text: string;
  segments: Segment[];
  names: Record<string, string>;
  lang: string | null;
  model: string | null;
  // Why an empty transcript is empty, as its run stored it ("silence", "speechButNoTranscript"…).
  emptyReason: string | null;
}

function parse(text: unknown): unknown {
  if (typeof text !== 'string') return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function finite(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

// The back end's transcript row; unreadable stored JSON gives no segments or names.
export function readTranscript(row: unknown): TranscriptRecord | null {
  if (!row || typeof row !== 'object') return null;
  const r = row as Record<string, unknown>;
  const raw = parse(r.segmentsJson);
  const segments: Segment[] = [];
  if (Array.isArray(raw)) {
    for (const entry of raw) {
      if (!entry || typeof entry !== 'object') continue;
      const e = entry as Record<string, unknown>;
      const text = typeof e.text === 'string' ? e.text.trim() : '';
      if (text === '') continue;
      const startMs = finite(e.startMs) ?? 0;
      segments.push({ startMs, endMs: finite(e.endMs) ?? startMs, text, speaker: finite(e.speaker) });
    }
  }
  const names: Record<string, string> = {};
  const rawNames = parse(r.speakerNamesJson);
  if (rawNames && typeof rawNames === 'object' && !Array.isArray(rawNames)) {
    for (const [key, value] of Object.entries(rawNames as Record<string, unknown>)) {
      if (typeof value === 'string' && value.trim() !== '') names[key] = value.trim();
    }
  }
  return {
    id: typeof r.id === 'string' ? r.id : '',
    text: typeof r.text === 'string' ? r.text : '',
    segments,
    names,
    lang: typeof r.lang === 'string' ? r.lang : null,
    model: typeof r.model === 'string' ? r.model : null,
    emptyReason: typeof r.emptyReason === 'string' ? r.emptyReason : null,
  };
}

export function speakerName(names: Readonly<Record<string, string>>, speaker: number): string {
  return names[String(speaker)] ?? speakerLabel(speaker);
}

export function colorOfSpeaker(
  names: Readonly<Record<string, string>>,
  speaker: number,
  voiceColors: Readonly<Record<string, string>>,
): string {
  const name = names[String(speaker)];
  return name ? speakerColor(name, voiceColors) : unnamedSpeakerColor(speaker);
}

// The speakers that occur, in order of first appearance.
export function speakersOf(segments: readonly Segment[]): number[] {
  const seen: number[] = [];
  for (const s of segments) if (s.speaker !== null && !seen.includes(s.speaker)) seen.push(s.speaker);
  return seen;
}

export interface SpeakerRun {
  // null when the transcript has fewer than two speakers: no label is shown then.
  speaker: number | null;
  segments: { index: number; segment: Segment }[];
}

export function groupBySpeaker(segments: readonly Segment[]): SpeakerRun[] {
  const labelled = speakersOf(segments).length >= 2;
  const runs: SpeakerRun[] = [];
  segments.forEach((segment, index) => {
    const speaker = labelled ? segment.speaker : null;
    const last = runs[runs.length - 1];
    if (last && last.speaker === speaker) last.segments.push({ index, segment });
    else runs.push({ speaker, segments: [{ index, segment }] });
  });
  return runs;
}

// Indices of the segments whose text holds the query, case-insensitively.
export function searchSegments(segments: readonly Segment[], query: string): number[] {
  const needle = query.trim().toLocaleLowerCase();
  if (needle === '') return [];
  const hits: number[] = [];
  segments.forEach((s, i) => {
    if (s.text.toLocaleLowerCase().includes(needle)) hits.push(i);
  });
  return hits;
}

// The segment playing at a time: the last one that started at or before it.
export function segmentAt(segments: readonly Segment[], ms: number): number {
  let found = -1;
  for (let i = 0; i < segments.length; i++) {
    if (segments[i].startMs <= ms) found = i;
    else break;
  }
  return found;
}

export type EmptyReason = 'no-audio' | 'no-model' | 'not-transcribed' | 'speech-but-no-transcript' | 'no-speech';

export const EMPTY_TEXTS: Record<EmptyReason, string> = {
  'no-audio': 'This recording has no audio track.',
  'no-model': 'No transcription model installed',
  'not-transcribed': 'Not transcribed',
  'speech-but-no-transcript': "Speech was detected, but this model couldn't transcribe it.",
  'no-speech': 'Transcribed — no speech detected',
};

// Why a clip shows no transcript. `transcriptRow` is the stored row or null; an empty stored
// row means the transcription ran and found nothing (or nothing it could write).
export function emptyReason(input: {
  hasAudio: boolean | null;
  transcriptRow: TranscriptRecord | null;
  modelInstalled: boolean;
  lastEmptyReason: string | null;
}): EmptyReason | null {
  if (input.transcriptRow && input.transcriptRow.segments.length > 0) return null;
  if (input.hasAudio === false) return 'no-audio';
  if (input.transcriptRow) {
    // The stored reason outlives the page; the live event covers a row read before it was saved.
    const why = input.transcriptRow.emptyReason ?? input.lastEmptyReason;
    return why === 'speechButNoTranscript' ? 'speech-but-no-transcript' : 'no-speech';
  }
  if (!input.modelInstalled) return 'no-model';
  return 'not-transcribed';
}
