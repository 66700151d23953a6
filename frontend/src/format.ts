// Formatting shared by every view.

function pad2(value: number): string {
  return value < 10 ? `0${value}` : String(value);
}

// m:ss below one hour, h:mm:ss from one hour on. Fractions are cut, not rounded,
// so a player never shows a second it has not reached.
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

// The back end stores UTC times as "YYYY-MM-DD HH:MM:SS" without a zone.
export function parseStoredTimestamp(text: string): Date {
  return new Date(`${text.replace(' ', 'T')}Z`);
}

export function formatAbsoluteDate(date: Date, locale?: string): string {
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString(locale, {
    month: 'short',
    day: 'numeric',
    year: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
}

const MINUTE = 60;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

// A time in the future (a clock that is slightly ahead) reads "just now".
export function formatRelative(date: Date, now: number = Date.now()): string {
  const time = date.getTime();
  if (Number.isNaN(time)) return '';
  const seconds = Math.max(0, Math.floor((now - time) / 1000));
  if (seconds < MINUTE) return 'just now';
  if (seconds < HOUR) return `${Math.floor(seconds / MINUTE)} min ago`;
  if (seconds < DAY) return `${Math.floor(seconds / HOUR)}h ago`;
  const days = Math.floor(seconds / DAY);
  if (days < 7) return `${days}d ago`;
  if (days < 30) return `${Math.floor(days / 7)}w ago`;
  if (days < 365) {
    const months = Math.floor(days / 30);
    return months === 1 ? '1 month ago' : `${months} months ago`;
  }
  const years = Math.floor(days / 365);
  return years === 1 ? '1 year ago' : `${years} years ago`;
}

// Library files are served by the media scheme under their path relative to the library folder.
// Where the scheme cannot reach a player (WebKitGTK plays only http(s) media; a browser on the
// test bridge knows no custom schemes) the same files come from the shell's loopback media route,
// guarded by a key: the shell announces that route as __QO_MEDIA_BASE__ / __QO_MEDIA_KEY__, and the
// bridge serves it at /media/ with the invoke key.
export function mediaUrl(relativePath: string): string {
  const encoded = relativePath.split('/').map(encodeURIComponent).join('/');
  const globals = window as unknown as { __QO_MEDIA_BASE__?: string; __QO_MEDIA_KEY__?: string };
  if (typeof globals.__QO_MEDIA_BASE__ === 'string') {
    return `${globals.__QO_MEDIA_BASE__}${encoded}?key=${encodeURIComponent(globals.__QO_MEDIA_KEY__ ?? '')}`;
  }
  const bridgeKey = new URLSearchParams(window.location.search).get('key');
  if (bridgeKey !== null) return `/media/${encoded}?key=${encodeURIComponent(bridgeKey)}`;
  return `media://localhost/${encoded}`;
}

// Copyable references that the MCP tools accept wherever a media id is expected.
function atTime(ms: number | undefined): string {
  return ms === undefined || !Number.isFinite(ms) ? '' : `@${Math.max(0, Math.round(ms))}`;
}
export function clipReference(mediaId: string, atMs?: number): string {
  return `QO_CLIP_ID:${mediaId}${atTime(atMs)}`;
}
export function chapterReference(mediaId: string, chapterId: string | number, atMs?: number): string {
  return `QO_CHAPTER_ID:${mediaId}/${chapterId}${atTime(atMs)}`;
}
export function taskReference(mediaId: string, taskId: string | number, atMs?: number): string {
  return `QO_TASK_ID:${mediaId}/${taskId}${atTime(atMs)}`;
}
