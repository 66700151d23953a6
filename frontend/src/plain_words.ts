// What the user is told when the back end reports a failure in its own terms: a short reason
// in the window, while the full text stays in the back end's log (and in the row's tooltip).

const UNREACHABLE = /request failed: (could not connect|request timed out|request stalled|connection lost|secure connection failed)/;

// The download could not reach its server at all: no network, no name service, a dead link.
export function isDownloadUnreachable(text: string): boolean {
  return UNREACHABLE.test(text) || text === 'diarization model download failed in a concurrent task';
}

export function modelDownloadReason(text: string): string {
  if (isDownloadUnreachable(text)) return "Couldn't reach the download server. Check your internet connection and try again.";
  const status = /download HTTP (\d{3})/.exec(text);
  if (status) return `The download server refused the file (HTTP ${status[1]}). Try again later.`;
  if (/size mismatch|checksum mismatch|body failed/.test(text)) return 'The download arrived damaged. Try again.';
  if (/(create|write) (vad )?model tmp|No space left/.test(text)) return "Couldn't save the model. Check the free disk space.";
  if (/cancel/.test(text)) return 'Download cancelled.';
  return 'The download failed. Try again.';
}

// Offline, every transcript's speaker detection stops at the same model download: one calm
// notice instead of an error per item.
export const SPEAKER_MODELS_OFFLINE =
  "Speakers will be detected once the speaker model can download — quorvane keeps trying while you're offline.";
