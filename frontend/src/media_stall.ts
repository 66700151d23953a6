// A media element that says it plays while its time stands still, though what it has loaded
// reaches well past that time. The desktop web view's player can be left so: a buffering dip
// puts it into a pause "for buffering", and the "all loaded" that ends the dip can come while
// that pause is still being made, when the player sets it aside; a file loaded whole sends
// nothing more, so it waits for ever behind a pause button. Pausing and playing the element
// again starts it. Every media element of the page is watched: one whose time has not moved for
// STALL_MS while it plays with STALL_AHEAD_S loaded past that time (or up to its end) is paused
// and played once; if its time still stands after another STALL_MS, it is sent STALLED_EVENT
// (the clip's player shows the user why). An element waiting for data it does not have yet is
// left to the web view. The checks run on the page's timers, one per playing element, armed
// again only when its time moves. Media events do not bubble, so the listeners are on the
// capture phase of the document.

export const STALLED_EVENT = 'qo-playback-stalled';
export const STALL_MS = 3000;
export const STALL_AHEAD_S = 2;

const HAVE_CURRENT_DATA = 2;

interface Watch {
  mark: number; // currentTime when it last moved
  timer: ReturnType<typeof setTimeout> | null;
  tried: boolean; // paused and played once since it last moved
}

// Whether what the element has loaded covers its time and STALL_AHEAD_S past it (or its end).
export function loadedWellPast(element: HTMLMediaElement): boolean {
  const at = element.currentTime;
  const end = Number.isFinite(element.duration) ? element.duration : Infinity;
  const want = Math.min(at + STALL_AHEAD_S, end);
  const ranges = element.buffered;
  for (let i = 0; i < ranges.length; i++) {
    if (ranges.start(i) <= at + 0.05 && ranges.end(i) >= want - 0.05) return true;
  }
  return false;
}

function playing(element: HTMLMediaElement): boolean {
  return !element.paused && !element.ended && !element.error && element.playbackRate !== 0;
}

export function installStallRecovery(root: Document): () => void {
  const watches = new WeakMap<HTMLMediaElement, Watch>();
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const media = (event: Event) => (event.target instanceof HTMLMediaElement ? event.target : null);

  const stop = (watch: Watch) => {
    if (watch.timer === null) return;
    clearTimeout(watch.timer);
    timers.delete(watch.timer);
    watch.timer = null;
  };
  const arm = (element: HTMLMediaElement, watch: Watch) => {
    stop(watch);
    const timer = setTimeout(() => {
      timers.delete(timer);
      watch.timer = null;
      check(element, watch);
    }, STALL_MS);
    watch.timer = timer;
    timers.add(timer);
  };
  const check = (element: HTMLMediaElement, watch: Watch) => {
    if (!element.isConnected || !playing(element)) return;
    if (element.currentTime !== watch.mark) {
      watch.mark = element.currentTime;
      watch.tried = false;
      arm(element, watch);
      return;
    }
    // Seeking, starting, or waiting for data that has not come: the web view's own business.
    if (element.seeking || element.readyState < HAVE_CURRENT_DATA || !loadedWellPast(element)) {
      arm(element, watch);
      return;
    }
    if (!watch.tried) {
      watch.tried = true;
      element.pause();
      void element.play().catch(() => {});
      arm(element, watch);
      return;
    }
    element.dispatchEvent(new CustomEvent(STALLED_EVENT));
  };

  // Its time moved, it started, or it stopped: the watch follows.
  const onProgress = (event: Event) => {
    const element = media(event);
    if (!element) return;
    let watch = watches.get(element);
    if (!watch) {
      watch = { mark: element.currentTime, timer: null, tried: false };
      watches.set(element, watch);
    }
    // The pause of the recovery is followed at once by its play: the element plays again by
    // the time this hears of the pause.
    if (!playing(element)) {
      stop(watch);
      return;
    }
    if (element.currentTime !== watch.mark) {
      watch.mark = element.currentTime;
      watch.tried = false;
      arm(element, watch);
    } else if (watch.timer === null) {
      arm(element, watch);
    }
  };
  // A new source starts afresh.
  const onEmptied = (event: Event) => {
    const element = media(event);
    const watch = element && watches.get(element);
    if (!element || !watch) return;
    stop(watch);
    watches.delete(element);
  };

  const progress = ['play', 'playing', 'timeupdate', 'seeked', 'pause', 'ended', 'error', 'ratechange'];
  for (const name of progress) root.addEventListener(name, onProgress, true);
  root.addEventListener('emptied', onEmptied, true);
  return () => {
    for (const name of progress) root.removeEventListener(name, onProgress, true);
    root.removeEventListener('emptied', onEmptied, true);
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
  };
}
