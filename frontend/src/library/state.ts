// The main window's state: one store for the frame, the library and its dialogs.
import { pendingRows, type OnboardingRow, type RowStates } from '../onboarding/hub';
import type { Toast } from '../toast';
import { NO_FILTERS, type Filters } from './filters';
import type { MediaItem, SearchHit, ShareInfo, Tag, TrashedItem } from './types';

export type Nav = 'library' | 'shared' | 'trash' | 'settings';
export type RecPhase = 'idle' | 'drawer' | 'countdown' | 'recording';
export type RecSource = 'screen' | 'window' | 'camera' | 'audio';
export type RecIntent = 'none' | 'restart' | 'discard';
export type Onboarding = 'unknown' | 'needed' | 'done';
export type SettingsTab = 'general' | 'sync' | 'people' | 'dictionary' | 'ai' | 'mcp';

export interface Confirmation {
  title: string;
  description: string;
  actionLabel: string;
  danger: boolean;
  run: () => void | Promise<void>;
}

// A recording that failed or ended by itself, told until the user dismisses it.
export interface RecordingProblem {
  id: number;
  message: string;
}

export interface CardMenu {
  id: string;
  x: number;
  y: number;
}

export interface AppState {
  // library
  items: MediaItem[];
  mediaTotal: number;
  trashed: TrashedItem[];
  trashTotal: number;
  query: string;
  hits: SearchHit[] | null;
  filters: Filters;
  shares: Record<string, ShareInfo>;
  noteCounts: Record<string, number>;
  devtoolsIds: string[];
  tags: Tag[];
  urlImports: unknown[];
  loaded: boolean;
  loadingMore: boolean;
  libraryError: string | null;
  // app.db was found damaged this run: what the window says instead of the library, and the kept copy.
  databaseDamage: { message: string; copy: string | null } | null;
  // The repair was asked for and the app has not yet started again on the rebuilt library.
  repairing: boolean;
  // What the start after a repair put in place, told until dismissed.
  databaseRepaired: string | null;
  // navigation
  nav: Nav;
  settingsTab: SettingsTab;
  detailId: string | null;
  detailAtMs: number | null;
  // The item whose draft the editor shows, above its clip page.
  editorId: string | null;
  // recording
  recPhase: RecPhase;
  recSource: RecSource;
  paused: boolean;
  recIntent: RecIntent;
  capturePct: number | null;
  captureFinalizing: boolean;
  recordingProblems: RecordingProblem[];
  // Counts the back end's word that a recording runs (a start, a resume, a stall left out of its
  // time): each is a cue to read the recording's time again.
  recStateTold: number;
  // pipeline flags by media id
  transcribing: Record<string, true>;
  // The runs in the order they started, and the one that reported progress (transcribe_queue).
  transcribeOrder: string[];
  transcribeActive: string | null;
  detecting: Record<string, true>;
  // The last transcription of an item failed, with its error, until one starts again.
  transcribeFailed: Record<string, string>;
  // UI
  onboarding: Onboarding;
  // The onboarding row shown, the state of each row, and an item whose share waits for sharing
  // to be set up.
  onboardingAt: OnboardingRow;
  onboardingRows: RowStates;
  pendingShare: string | null;
  // The sharing step was opened by a share after onboarding had ended: it is shown alone, and
  // leaving it (done, skipped or back) returns to where the user was.
  onboardingDetour: boolean;
  confirm: Confirmation | null;
  palette: boolean;
  shortcuts: boolean;
  addUrl: boolean;
  addLink: boolean;
  newMenu: boolean;
  prefsMenu: boolean;
  renamingId: string | null;
  tagPickerFor: string | null;
  // The library's tags, to rename, recolour or delete, opened from the filter row.
  tagEditorOpen: boolean;
  menu: CardMenu | null;
  toast: Toast | null;
  voiceColors: Record<string, string>;
  dragging: boolean;
}

export function initialState(): AppState {
  return {
    items: [],
    mediaTotal: 0,
    trashed: [],
    trashTotal: 0,
    query: '',
    hits: null,
    filters: NO_FILTERS,
    shares: {},
    noteCounts: {},
    devtoolsIds: [],
    tags: [],
    urlImports: [],
    loaded: false,
    loadingMore: false,
    libraryError: null,
    databaseDamage: null,
    repairing: false,
    databaseRepaired: null,
    nav: 'library',
    settingsTab: 'general',
    detailId: null,
    detailAtMs: null,
    editorId: null,
    recPhase: 'idle',
    recSource: 'screen',
    paused: false,
    recIntent: 'none',
    capturePct: null,
    captureFinalizing: false,
    recordingProblems: [],
    recStateTold: 0,
    transcribing: {},
    transcribeOrder: [],
    transcribeActive: null,
    detecting: {},
    transcribeFailed: {},
    onboarding: 'unknown',
    onboardingAt: 'hub',
    onboardingRows: pendingRows(),
    pendingShare: null,
    onboardingDetour: false,
    confirm: null,
    palette: false,
    shortcuts: false,
    addUrl: false,
    addLink: false,
    newMenu: false,
    prefsMenu: false,
    renamingId: null,
    tagPickerFor: null,
    tagEditorOpen: false,
    menu: null,
    toast: null,
    voiceColors: {},
    dragging: false,
  };
}
