// UI state kept in the web view's local storage. Only this window reads it, so
// every reader falls back to its default on a missing, malformed or unreadable
// value, and no read or write ever throws into a view.

export type ThemeChoice = 'light' | 'dark' | 'system';
export type CaptureMode = 'display' | 'window' | 'region' | 'camera' | 'audio';

export const TEXT_SIZES = [0.9, 1, 1.1, 1.25] as const;
export type TextSize = (typeof TEXT_SIZES)[number];
export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3] as const;
export const CAPTURE_MODES: readonly CaptureMode[] = ['display', 'window', 'region', 'camera', 'audio'];

export const DEFAULT_DETAIL_SEAM = 0.66;
export const DETAIL_SEAM_MIN = 0.25;
export const DETAIL_SEAM_MAX = 0.75;

export const RESUME_MAX_ENTRIES = 200;
// Positions this close to either end, and clips this short, are not worth resuming.
export const RESUME_EDGE_SECONDS = 5;
export const RESUME_MIN_CLIP_SECONDS = 10;

export const BUBBLE_ROUND_RANGE = { min: 100, max: 320 } as const;
export const BUBBLE_RECT_RANGE = { min: 100, max: 720 } as const;

export const KEYS = {
  theme: 'qo-theme',
  textSize: 'qo-text-size',
  mode: 'qo-mode',
  mic: 'qo-mic',
  sys: 'qo-sys',
  cam: 'qo-cam',
  devtools: 'qo-devtools',
  detailSeam: 'qo-detail-seam',
  rate: 'qo-rate',
  vol: 'qo-vol',
  resume: 'qo-resume',
  bubbleSize: 'qo-bubble-size',
  bubbleSizeRect: 'qo-bubble-size-rect',
  speakerHintPrefix: 'qo-hint-spk-dropped-',
  onboardingRows: 'qo-onboarding-rows',
} as const;

function store(): Storage | null {
  try {
    return window.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readRaw(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeRaw(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // Full or disabled storage: the value lives until the window closes.
  }
}

export function removeRaw(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // Nothing to do: the stale value falls back to its default when read.
  }
}

function readJson(key: string): unknown {
  const raw = readRaw(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

function readNumber(key: string): number | null {
  const raw = readRaw(key);
  if (raw === null || raw.trim() === '') return null;
  const value = Number(raw);
  return Number.isFinite(value) ? value : null;
}

function oneOf<T extends string | number>(value: unknown, allowed: readonly T[], fallback: T): T {
  return allowed.includes(value as T) ? (value as T) : fallback;
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

// Theme.
export function readTheme(): ThemeChoice {
  return oneOf<ThemeChoice>(readRaw(KEYS.theme), ['light', 'dark', 'system'], 'system');
}
export function writeTheme(theme: ThemeChoice): void {
  writeRaw(KEYS.theme, theme);
}

// Text size: a zoom factor from a fixed set.
export function readTextSize(): TextSize {
  return oneOf<TextSize>(readNumber(KEYS.textSize) ?? 1, TEXT_SIZES, 1);
}
export function writeTextSize(size: TextSize): void {
  writeRaw(KEYS.textSize, String(size));
}

// Recording source last chosen in the popover.
export function readMode(): CaptureMode {
  return oneOf<CaptureMode>(readRaw(KEYS.mode), CAPTURE_MODES, 'display');
}
export function writeMode(mode: CaptureMode): void {
  writeRaw(KEYS.mode, mode);
}

// Switches. The audio sources default on (anything but "0"), the others off (only "1").
export function readMic(): boolean {
  return readRaw(KEYS.mic) !== '0';
}
export function writeMic(on: boolean): void {
  writeRaw(KEYS.mic, on ? '1' : '0');
}
export function readSys(): boolean {
  return readRaw(KEYS.sys) !== '0';
}
export function writeSys(on: boolean): void {
  writeRaw(KEYS.sys, on ? '1' : '0');
}
export function readCam(): boolean {
  return readRaw(KEYS.cam) === '1';
}
export function writeCam(on: boolean): void {
  writeRaw(KEYS.cam, on ? '1' : '0');
}
export function readDevtools(): boolean {
  return readRaw(KEYS.devtools) === '1';
}
export function writeDevtools(on: boolean): void {
  writeRaw(KEYS.devtools, on ? '1' : '0');
}

// Split of the clip page between stage and side panel.
export function readDetailSeam(): number {
  const value = readJson(KEYS.detailSeam);
  let seam: unknown = value;
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    seam = (value as { transcript?: unknown }).transcript;
  }
  if (typeof seam !== 'number' || !Number.isFinite(seam)) return DEFAULT_DETAIL_SEAM;
  return clamp(seam, DETAIL_SEAM_MIN, DETAIL_SEAM_MAX);
}
export function writeDetailSeam(seam: number): void {
  if (!Number.isFinite(seam)) return;
  writeRaw(KEYS.detailSeam, JSON.stringify(clamp(seam, DETAIL_SEAM_MIN, DETAIL_SEAM_MAX)));
}

// Player.
export function readRate(): number {
  return oneOf<number>(readNumber(KEYS.rate) ?? 1, PLAYBACK_RATES, 1);
}
export function writeRate(rate: number): void {
  writeRaw(KEYS.rate, String(oneOf<number>(rate, PLAYBACK_RATES, 1)));
}
export function readVolume(): number {
  const value = readNumber(KEYS.vol);
  return value === null ? 1 : clamp(value, 0, 1);
}
export function writeVolume(volume: number): void {
  if (!Number.isFinite(volume)) return;
  writeRaw(KEYS.vol, String(clamp(volume, 0, 1)));
}

// Resume positions: media id -> {t: seconds, at: epoch ms}.
export interface ResumeEntry {
  t: number;
  at: number;
}

function readResumeTable(): Record<string, ResumeEntry> {
  const value = readJson(KEYS.resume);
  const table: Record<string, ResumeEntry> = {};
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return table;
  for (const [id, entry] of Object.entries(value as Record<string, unknown>)) {
    if (entry === null || typeof entry !== 'object') continue;
    const { t, at } = entry as { t?: unknown; at?: unknown };
    if (typeof t === 'number' && Number.isFinite(t) && typeof at === 'number' && Number.isFinite(at)) {
      table[id] = { t, at };
    }
  }
  return table;
}

export function readResume(mediaId: string): number | null {
  const entry = readResumeTable()[mediaId];
  return entry === undefined ? null : entry.t;
}

// Remembers where playback of a clip stopped. A position near either end, or in a
// short clip, deletes the clip's entry instead: the next play starts from the top.
export function writeResume(mediaId: string, seconds: number, durationSeconds: number, now: number = Date.now()): void {
  const table = readResumeTable();
  const worthKeeping =
    Number.isFinite(seconds) &&
    Number.isFinite(durationSeconds) &&
    durationSeconds > RESUME_MIN_CLIP_SECONDS &&
    seconds >= RESUME_EDGE_SECONDS &&
    seconds <= durationSeconds - RESUME_EDGE_SECONDS;
  if (worthKeeping) {
    table[mediaId] = { t: seconds, at: now };
  } else if (mediaId in table) {
    delete table[mediaId];
  } else {
    return;
  }
  const ids = Object.keys(table);
  if (ids.length > RESUME_MAX_ENTRIES) {
    ids.sort((a, b) => table[a].at - table[b].at);
    for (const id of ids.slice(0, ids.length - RESUME_MAX_ENTRIES)) delete table[id];
  }
  writeRaw(KEYS.resume, JSON.stringify(table));
}

// Camera bubble widths, one per shape; absent until the user resizes the bubble.
function bubbleRange(rectangular: boolean) {
  return rectangular ? BUBBLE_RECT_RANGE : BUBBLE_ROUND_RANGE;
}
export function readBubbleSize(rectangular: boolean): number | null {
  const value = readNumber(rectangular ? KEYS.bubbleSizeRect : KEYS.bubbleSize);
  if (value === null) return null;
  const { min, max } = bubbleRange(rectangular);
  return clamp(Math.round(value), min, max);
}
export function writeBubbleSize(rectangular: boolean, width: number): void {
  if (!Number.isFinite(width)) return;
  const { min, max } = bubbleRange(rectangular);
  writeRaw(rectangular ? KEYS.bubbleSizeRect : KEYS.bubbleSize, String(clamp(Math.round(width), min, max)));
}

// The hint about speakers dropped from a transcript, once dismissed, stays dismissed.
export function readSpeakerHintDismissed(transcriptId: string | number): boolean {
  return readRaw(KEYS.speakerHintPrefix + String(transcriptId)) === '1';
}
export function writeSpeakerHintDismissed(transcriptId: string | number): void {
  writeRaw(KEYS.speakerHintPrefix + String(transcriptId), '1');
}

// How far each onboarding row came when onboarding last ended, kept for a later restart of it
// (the back end's checkpoint is cleared when onboarding ends). Read as {rows: {...}}.
export function readOnboardingRows(): unknown {
  return readJson(KEYS.onboardingRows);
}
export function writeOnboardingRows(rows: unknown): void {
  writeRaw(KEYS.onboardingRows, JSON.stringify({ rows }));
}
