import { BUBBLE_RECT_RANGE, BUBBLE_ROUND_RANGE } from '../../storage';

// The timing and size rules of the overlay views, apart from their markup so they are tested
// on their own.

export const HOLD_MS = 1000;
export const REGION_MIN = 250;

// A button that acts only once held for `ms`; releasing earlier does nothing.
export function holdToAct(act: () => void, ms: number = HOLD_MS) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    press(): void {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        act();
      }, ms);
    },
    release(): void {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

export type Region = { x: number; y: number; width: number; height: number };

// A dragged rectangle from two corners, normalised.
export function dragRect(x0: number, y0: number, x1: number, y1: number): Region {
  return { x: Math.min(x0, x1), y: Math.min(y0, y1), width: Math.abs(x1 - x0), height: Math.abs(y1 - y0) };
}

// The region as fractions of the window, or null when it is smaller than 250 x 250 pixels.
export function regionFractions(r: Region, width: number, height: number): Region | null {
  if (r.width < REGION_MIN || r.height < REGION_MIN || width <= 0 || height <= 0) return null;
  return { x: r.x / width, y: r.y / height, width: r.width / width, height: r.height / height };
}

// m:ss of a time in milliseconds.
export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(total / 60);
  return `${minutes}:${String(total % 60).padStart(2, '0')}`;
}

// Chromium browsers whose windows can have their DevTools captured, by the owner id
// `list_windows` gives: a desktop-file id here ("chromium", "google-chrome", ...), where a browser
// started with its own profile folder reads "chromium (/that/folder)". The back end accepts the
// same ids (is_chromium_browser).
const CHROMIUM_IDS = [
  'com.google.chrome',
  'com.brave.browser',
  'com.microsoft.edgemac',
  'org.chromium.chromium',
  'company.thebrowser.browser',
  'google-chrome',
  'google-chrome-beta',
  'google-chrome-unstable',
  'chromium',
  'chromium-browser',
  'brave-browser',
  'microsoft-edge',
  'microsoft-edge-beta',
  'microsoft-edge-dev',
];
export function isChromiumBundle(id: string | null | undefined): boolean {
  if (!id) return false;
  let owner = id;
  const folder = owner.indexOf(' (');
  if (folder >= 0 && owner.endsWith(')')) owner = owner.slice(0, folder);
  owner = owner.toLowerCase();
  return CHROMIUM_IDS.includes(owner) || owner.startsWith('com.google.chrome.');
}

// Bubble widths per shape, clamped; the rectangular tile is 16:9.
export function bubbleSize(width: number, rect: boolean): { width: number; height: number } {
  const { min, max } = rect ? BUBBLE_RECT_RANGE : BUBBLE_ROUND_RANGE;
  const w = Math.round(Math.min(max, Math.max(min, width)));
  return { width: w, height: rect ? Math.round(w / (16 / 9)) : w };
}

// The popover window: a fixed width, and the panel's height up to a ceiling.
export const POPOVER_WIDTH = 336;
export const POPOVER_MAX_HEIGHT = 600;
export function popoverHeight(panelHeight: number): number {
  if (!Number.isFinite(panelHeight) || panelHeight <= 0) return POPOVER_MAX_HEIGHT;
  return Math.min(POPOVER_MAX_HEIGHT, Math.ceil(panelHeight));
}

export const BANNER_COLLAPSE_MS = 10_000;
export const BANNER_HIDE_MS = 60_000;

// The meeting banner's timers: every show (and a click on the collapsed banner) expands it and
// collapses it again after 10 s; it hides itself 60 s after the last show.
export function bannerTimers(actions: { expand: (expanded: boolean) => void; hide: () => void }) {
  let collapse: ReturnType<typeof setTimeout> | null = null;
  let hide: ReturnType<typeof setTimeout> | null = null;
  const clear = (t: ReturnType<typeof setTimeout> | null) => {
    if (t !== null) clearTimeout(t);
  };
  const expand = () => {
    actions.expand(true);
    clear(collapse);
    collapse = setTimeout(() => {
      collapse = null;
      actions.expand(false);
    }, BANNER_COLLAPSE_MS);
  };
  return {
    shown(): void {
      expand();
      clear(hide);
      hide = setTimeout(() => {
        hide = null;
        actions.hide();
      }, BANNER_HIDE_MS);
    },
    expandAgain: expand,
    collapse(): void {
      clear(collapse);
      collapse = null;
      actions.expand(false);
    },
    stop(): void {
      clear(collapse);
      clear(hide);
      collapse = hide = null;
    },
  };
}

export const DRAG_REST_MS = 250;
export const DRAG_LATEST_MS = 1200;

// When a dragged window has come to rest: `rested` 250 ms after the last move, and, for a drag
// that never rests, at the latest 1200 ms after it began (once per drag).
export function dragSettle(rested: () => void) {
  let rest: ReturnType<typeof setTimeout> | null = null;
  let latest: ReturnType<typeof setTimeout> | null = null;
  const fire = () => {
    if (rest !== null) clearTimeout(rest);
    if (latest !== null) clearTimeout(latest);
    rest = latest = null;
    rested();
  };
  return {
    moved(): void {
      if (rest !== null) clearTimeout(rest);
      rest = setTimeout(fire, DRAG_REST_MS);
      if (latest === null) latest = setTimeout(fire, DRAG_LATEST_MS);
    },
    stop(): void {
      if (rest !== null) clearTimeout(rest);
      if (latest !== null) clearTimeout(latest);
      rest = latest = null;
    },
  };
}

