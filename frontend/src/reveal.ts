// A window of the shell's that is shown only once its page has painted: the shell maps it with
// nothing of it on the screen, asks the page (window.__qoReveal(generation)), and shows it when the
// page answers plugin:window|painted with that generation. Views bring the state they show up to
// date first (refreshBeforeReveal), so a window shown again never shows its last showing's state,
// and a size the page asked of its window (askWindowSize) is in place first: until the new size
// reaches the page, the shell still draws the frame painted at the old one.
import { invoke } from './ipc';

type Refresh = () => unknown;

const refreshers = new Set<Refresh>();
// A refresh that never answers must not keep the window off the screen.
const REFRESH_LIMIT_MS = 1500;

interface RevealWindow {
  __qoReveal?: (generation: number) => void;
  __qoRevealAsked?: unknown;
}

// `refresh` runs each time the window is about to be shown; its promise is awaited (up to a limit)
// before the page reports itself painted. Returns the way to stop.
export function refreshBeforeReveal(refresh: Refresh): () => void {
  refreshers.add(refresh);
  return () => refreshers.delete(refresh);
}

function frames(count: number): Promise<void> {
  return new Promise((resolve) => {
    const step = (left: number) => (left === 0 ? resolve() : requestAnimationFrame(() => step(left - 1)));
    step(count);
  });
}

const within = (work: unknown, ms: number) =>
  Promise.race([Promise.resolve(work).catch(() => undefined), new Promise((resolve) => setTimeout(resolve, ms))]);

// The inner size the page last asked of its window, until the shell refuses it.
let asked: { width: number; height: number } | null = null;

// Asks the shell for this window's inner size (points); a showing waits for it to be in place.
export function askWindowSize(width: number, height: number): Promise<unknown> {
  const size = { width, height };
  asked = size;
  return invoke('plugin:window|set_size', size).catch(() => {
    if (asked === size) asked = null;
  });
}

function sizeInPlace(target: Window): boolean {
  if (asked === null) return true;
  return Math.round(target.innerWidth) === Math.round(asked.width) && Math.round(target.innerHeight) === Math.round(asked.height);
}

// A window manager may hold the window at another size: the showing then waits no longer.
async function sizeSettled(target: Window, ms: number): Promise<void> {
  const until = Date.now() + ms;
  while (!sizeInPlace(target) && Date.now() < until) await frames(1);
}

let latest = 0;

export async function reveal(generation: number, target: Window = window): Promise<void> {
  latest = generation;
  // One frame, then the timers queued in it: the first render's effects (where views register
  // their refresh) have run.
  await frames(1);
  await new Promise((resolve) => setTimeout(resolve, 0));
  await within(Promise.all([...refreshers].map((refresh) => within(refresh(), REFRESH_LIMIT_MS))), REFRESH_LIMIT_MS);
  await within(document.fonts?.ready, REFRESH_LIMIT_MS);
  // The state's render laid out, and the size it asks for (a panel of another height) asked: that
  // is done after the frame's callbacks, so one frame more.
  await frames(2);
  await sizeSettled(target, REFRESH_LIMIT_MS);
  // A frame painted at that size, and the one after it: the shell has drawn the first.
  await frames(2);
  if (generation !== latest) return;
  // A shell without the call (the test bridge) shows its windows as they are.
  await invoke('plugin:window|painted', { generation }).catch(() => undefined);
}

// Installed once per page, after its view's first render.
export function installReveal(target: Window = window): void {
  const w = target as unknown as RevealWindow;
  w.__qoReveal = (generation) => void reveal(generation, target);
  // Shown while this page was still loading: the shell asked already.
  if (typeof w.__qoRevealAsked === 'number') void reveal(w.__qoRevealAsked, target);
}
