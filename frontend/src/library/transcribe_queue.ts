// Transcriptions take the one transcription permit in the order they started, but each run is
// announced ("transcribe:started") as soon as it is queued. So the window tells the running run
// from the queued ones itself: a run that reported decoding progress is running; before any
// did, the earliest started run still in flight is; every other one waits its turn.
export interface TranscribeQueue {
  transcribing: Record<string, true>;
  transcribeOrder: string[];
  transcribeActive: string | null;
}

export type TranscriptionPhase = 'running' | 'queued';

export function startTranscribing(s: TranscribeQueue, id: string): TranscribeQueue {
  return {
    transcribing: { ...s.transcribing, [id]: true },
    transcribeOrder: s.transcribeOrder.includes(id) ? s.transcribeOrder : [...s.transcribeOrder, id],
    transcribeActive: s.transcribeActive,
  };
}

export function endTranscribing(s: TranscribeQueue, id: string): TranscribeQueue {
  const transcribing = { ...s.transcribing };
  delete transcribing[id];
  return {
    transcribing,
    transcribeOrder: s.transcribeOrder.filter((other) => other !== id),
    transcribeActive: s.transcribeActive === id ? null : s.transcribeActive,
  };
}

export function progressed(s: TranscribeQueue, id: string): TranscribeQueue {
  return s.transcribing[id] ? { ...s, transcribeActive: id } : s;
}

export function transcriptionPhase(s: TranscribeQueue, id: string): TranscriptionPhase | null {
  if (!s.transcribing[id]) return null;
  const active = s.transcribeActive !== null && s.transcribing[s.transcribeActive] ? s.transcribeActive : null;
  if (active !== null) return active === id ? 'running' : 'queued';
  // A run this window learned of without its start (opened mid-run) counts as the earliest.
  const first = s.transcribeOrder.find((other) => s.transcribing[other]);
  return first === undefined || first === id || !s.transcribeOrder.includes(id) ? 'running' : 'queued';
}
