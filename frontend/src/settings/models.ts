// The downloadable models as the Models tab and the onboarding show them.

export interface WhisperModel {
  id: string;
  label: string;
  size: number;
  englishOnly: boolean;
  lang: string | null;
  downloaded: boolean;
  downloading: boolean;
  active: boolean;
  custom: boolean;
  // The file has the right length but not the published bytes: not usable, offered for removal.
  damaged: boolean;
}

export interface AiModel {
  id: string;
  label: string;
  sizeTotal: number;
  license: string;
  downloaded: boolean;
  downloading: boolean;
  resident: boolean;
  active: boolean;
  custom: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function whisperModelsFromReply(reply: unknown): WhisperModel[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((m) => m && typeof m === 'object' && typeof m.id === 'string')
    .map((m) => ({
      id: m.id,
      label: str(m.label) || m.id,
      size: num(m.size),
      englishOnly: m.englishOnly === true,
      lang: typeof m.lang === 'string' ? m.lang : null,
      downloaded: m.downloaded === true,
      downloading: m.downloading === true,
      active: m.active === true,
      custom: m.custom === true,
      damaged: m.damaged === true,
    }));
}

export function aiModelsFromReply(reply: unknown): AiModel[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((m) => m && typeof m === 'object' && typeof m.id === 'string')
    .map((m) => ({
      id: m.id,
      label: str(m.label) || m.id,
      sizeTotal: num(m.sizeTotal),
      license: str(m.license),
      downloaded: m.downloaded === true,
      downloading: m.downloading === true,
      resident: m.resident === true,
      active: m.active === true,
      custom: m.custom === true,
    }));
}

// Sizes in decimal units, as download sizes are usually given.
export function formatBytes(bytes: number): string {
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} kB`;
  return `${bytes} B`;
}

export function modelsOnDisk(sizes: readonly { downloaded: boolean; size: number }[]): string {
  const present = sizes.filter((m) => m.downloaded);
  if (present.length === 0) return 'No models on disk';
  const total = present.reduce((sum, m) => sum + m.size, 0);
  return `${present.length} on disk, ${formatBytes(total)}`;
}

// The catalogue's speech models are whisper's, released under the MIT licence; how well each
// transcribes, in words a user can weigh against the size.
const WHISPER_QUALITY: Record<string, string> = {
  'large-v3-turbo': 'Best accuracy',
  small: 'Good accuracy, faster',
  'base.en': 'Quick, English only',
  'small.en': 'Good accuracy, English only',
};

export function whisperQuality(model: WhisperModel): string {
  if (model.custom) return 'Custom model';
  return WHISPER_QUALITY[model.id] ?? (model.englishOnly ? 'English only' : 'Multilingual');
}

export function whisperLicence(model: WhisperModel): string {
  return model.custom ? 'Your own file' : 'MIT';
}

const GIB = 1024 ** 3;

// The speech model to suggest for a language on a machine with this much memory: the large
// model needs room next to everything else, an English-only model is the light choice for English.
export function recommendedWhisperModel(totalBytes: number | null, language: string): string {
  const roomy = totalBytes === null || totalBytes >= 8 * GIB;
  if (roomy) return 'large-v3-turbo';
  return language === 'en' ? 'small.en' : 'small';
}

export interface ModelProgress {
  downloadedMb: number;
  totalMb: number;
}

export function progressText(progress: ModelProgress): string {
  if (progress.totalMb > 0) return `${progress.downloadedMb}/${progress.totalMb} MB`;
  return `${progress.downloadedMb} MB`;
}

export function progressPercent(progress: ModelProgress): number | null {
  if (progress.totalMb <= 0) return null;
  return Math.max(0, Math.min(100, Math.round((progress.downloadedMb / progress.totalMb) * 100)));
}

// The languages offered for transcription (whisper's codes).
export const LANGUAGES: readonly [string, string][] = [
  ['', 'Detect automatically'],
  ['en', 'English'],
  ['de', 'German'],
  ['fr', 'French'],
  ['es', 'Spanish'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['pl', 'Polish'],
  ['sv', 'Swedish'],
  ['ru', 'Russian'],
  ['uk', 'Ukrainian'],
  ['tr', 'Turkish'],
  ['ja', 'Japanese'],
  ['ko', 'Korean'],
  ['zh', 'Chinese'],
  ['hi', 'Hindi'],
  ['ar', 'Arabic'],
];

export function languageName(code: string): string {
  return LANGUAGES.find(([c]) => c === code)?.[1] ?? code;
}
