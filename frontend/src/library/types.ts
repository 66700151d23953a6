// Library records as the back end sends them.

export interface MediaItem {
  id: string;
  sha256: string;
  relPath: string;
  kind: string;
  mime: string;
  sizeBytes: number;
  durationMs: number | null;
  width: number | null;
  height: number | null;
  title: string | null;
  source: string;
  thumbPath: string | null;
  sharerName: string | null;
  sharedFromUrl: string | null;
  remotePlayback: boolean;
  mediaMissing: boolean;
  speakerNamesJson: string | null;
  tagIds: string[];
  createdAt: string;
  updatedAt: string;
}

export interface TrashedItem extends MediaItem {
  deletedAt?: string | null;
}

export interface Tag {
  id: string;
  name: string;
  color: string;
  videoCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface SearchHit {
  item: MediaItem;
  score: number;
  snippet: string | null;
  snippetMarked: string | null;
  startMs: number | null;
  endMs: number | null;
  source: string | null;
}

export interface ShareInfo {
  id: string;
  state?: string | null;
  url?: string | null;
  pageUrl?: string | null;
  expiresAt?: string | null;
  // An expired share whose objects are still public: why they could not be taken down yet.
  takedownError?: string | null;
}

// The id of the tag the sharing subsystem keeps for itself (named "Shared"); the library never
// shows it.
export const SYSTEM_SHARED_TAG_ID = 'system-shared';

export function itemTitle(item: Pick<MediaItem, 'title' | 'relPath'>): string {
  if (item.title && item.title.trim() !== '') return item.title;
  const base = item.relPath.split('/').pop() ?? '';
  return base === '' ? 'Untitled' : base;
}

// Speaker names of the item's transcript, in speaker order; malformed text gives none.
export function speakerNames(item: Pick<MediaItem, 'speakerNamesJson'>): string[] {
  if (!item.speakerNamesJson) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(item.speakerNamesJson);
  } catch {
    return [];
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return [];
  const entries = Object.entries(parsed as Record<string, unknown>)
    .filter((entry): entry is [string, string] => typeof entry[1] === 'string' && entry[1].trim() !== '')
    .sort((a, b) => Number(a[0]) - Number(b[0]) || a[0].localeCompare(b[0]));
  const seen = new Set<string>();
  const names: string[] = [];
  for (const [, name] of entries) {
    const key = name.trim().toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    names.push(name.trim());
  }
  return names;
}

export function sourceLabel(item: Pick<MediaItem, 'source' | 'sharerName'>): string {
  switch (item.source) {
    case 'capture':
    case 'camera':
    case 'audio':
      return 'Screen recording';
    case 'capture-recovered':
    case 'camera-recovered':
    case 'audio-recovered':
      return 'Recovered recording';
    case 'edit':
      return 'Rendered edit';
    case 'export':
      return 'Exported';
    case 'shared':
      return item.sharerName ? `Shared by ${item.sharerName}` : 'Shared by someone';
    default:
      return item.sharerName ? `Shared by ${item.sharerName}` : 'Imported';
  }
}

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}
