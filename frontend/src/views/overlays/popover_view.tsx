import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, isCountdownCancelled, isPermissionError } from '../../errors';
import { WINDOWS_NOT_OFFERED, windowsRefused } from '../../available';
import { emit, invoke, listen, type ArgsOf } from '../../ipc';
import { requestQuit } from '../../quit';
import { usePauseToggle } from '../../pause_toggle';
import { askWindowSize, refreshBeforeReveal } from '../../reveal';
import type { CaptureMode } from '../../storage';
import { readCam, readDevtools, readMic, readMode, readSys, writeCam, writeDevtools, writeMic, writeMode, writeSys } from '../../storage';
import { clockText, isChromiumBundle, POPOVER_WIDTH, popoverHeight, type Region } from './overlay_rules';

type Display = { displayId: number; width: number; height: number; primary: boolean; thumbnail?: string | null };
type WindowEntry = { windowId: number; title: string; appName: string; bundleId: string | null };
type Camera = { cameraId: string; name: string };
type Status = {
  supported: boolean;
  permitted: boolean;
  reason?: string | null;
  windowsRecordable?: boolean;
  recording: boolean;
  paused: boolean;
  canPause: boolean;
  elapsedMs: number | null;
  // capture_status's target: an area is a display target with a region; a window and a camera are
  // named by their ids, looked up in the lists the popover has.
  target: { mode?: string; displayId?: number | null; region?: Region | null; windowId?: number; cameraId?: string | null } | null;
};
type StartArgs = ArgsOf<'capture_start'>;
type Screen = 'config' | 'windows' | 'cameras' | 'recording' | 'permission';

const SOURCES: { mode: CaptureMode; label: string }[] = [
  { mode: 'display', label: 'Full screen' },
  { mode: 'window', label: 'Window' },
  { mode: 'region', label: 'Area' },
  { mode: 'camera', label: 'Camera only' },
  { mode: 'audio', label: 'Audio only' },
];

// Hides the popover (its close request only hides it).
const hideSelf = () => window.close();

// What the screen that replaces the configuration says when the screen cannot be recorded: the
// desktop's screen-sharing dialog was declined (start again and share), or the back end's reason.
export function blockedScreen(reason: string | null): { title: string; text: string; retry: boolean } {
  if (reason !== null && /declined/i.test(reason)) {
    return {
      title: 'Screen sharing was declined',
      text: "quorvane records only what you share in the desktop's screen-sharing dialog. Start again and choose Share there.",
      retry: true,
    };
  }
  return { title: "The screen can't be recorded", text: reason ?? "This session lets nothing read the screen.", retry: false };
}

export function targetText(s: Pick<Status, 'target'>, displays: Display[], windows: WindowEntry[], cameras: Camera[]): string {
  const t = s.target ?? {};
  const screenLabel = () => {
    const i = displays.findIndex((d) => d.displayId === t.displayId);
    return t.displayId == null || i < 0 ? 'Main screen' : `Screen ${i + 1}`;
  };
  if (t.mode === 'display') return t.region ? `Selected area · ${screenLabel()}` : `Full screen · ${screenLabel()}`;
  if (t.mode === 'window') {
    const w = windows.find((entry) => entry.windowId === t.windowId);
    return w ? `${w.appName} — ${w.title}` : 'Window';
  }
  if (t.mode === 'camera') {
    const c = cameras.find((entry) => entry.cameraId === t.cameraId) ?? (cameras.length === 1 ? cameras[0] : undefined);
    return c ? `Camera · ${c.name}` : 'Camera';
  }
  return 'Audio only';
}

// The window is as tall as the panel (at most 600 px) whenever the panel's height changes. A
// shell without the call (the test bridge) keeps the window's size.
function useFollowedHeight(panel: { current: HTMLElement | null }) {
  useEffect(() => {
    const element = panel.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    let asked = 0;
    const follow = () => {
      const height = popoverHeight(element.getBoundingClientRect().height);
      if (height === asked) return;
      asked = height;
      void askWindowSize(POPOVER_WIDTH, height);
    };
    const observer = new ResizeObserver(follow);
    observer.observe(element);
    follow();
    return () => observer.disconnect();
  }, []);
}

// What the Record window… list says above its entries; nothing once there are windows to pick.
export function windowListNote(windows: readonly unknown[] | null, error: string | null): string | null {
  if (error !== null) return `Couldn't list the open windows: ${error}`;
  if (windows === null) return 'Looking for open windows…';
  if (windows.length === 0) return 'No other windows are open. Open the window you want to record, then come back here.';
  return null;
}

// The recording popover: choose a source and its toggles, start, and follow the recording.
export function PopoverView() {
  const [screen, setScreen] = useState<Screen>('config');
  const [mode, setMode] = useState<CaptureMode>(readMode());
  const [mic, setMic] = useState(readMic());
  const [sys, setSys] = useState(readSys());
  const [cam, setCam] = useState(readCam());
  const [devtools, setDevtools] = useState(readDevtools());
  const [displays, setDisplays] = useState<Display[]>([]);
  const [displayId, setDisplayId] = useState<number | null>(null);
  // null while the list loads; a failure is told instead of an empty list.
  const [windows, setWindows] = useState<WindowEntry[] | null>(null);
  const [windowsError, setWindowsError] = useState<string | null>(null);
  const [chosenWindow, setChosenWindow] = useState<WindowEntry | null>(null);
  const [cameras, setCameras] = useState<Camera[]>([]);
  const [cameraLive, setCameraLive] = useState(false);
  const [status, setStatus] = useState<Status | null>(null);
  const statusAt = useRef(Date.now());
  // The time when Pause was pressed, shown until the back end reports the pause.
  const stoppedAt = useRef<number | null>(null);
  const pause = usePauseToggle(status?.recording ? status.paused : null, status);
  const [error, setError] = useState<string | null>(null);
  // Why the screen cannot be recorded, for the screen that says so.
  const [blocked, setBlocked] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());
  const [opened, setOpened] = useState(false);
  const panel = useRef<HTMLElement>(null);
  useFollowedHeight(panel);
  const state = useRef({ mode, displayId, screen, opened });
  state.current = { mode, displayId, screen, opened };

  const loadDisplays = async () => {
    try {
      const list = await invoke('list_displays', {});
      setDisplays(list);
      // Thumbnails take longer; the row shows the screens first.
      if (list.length > 1) {
        void invoke('list_displays', { withThumbnails: true }).then(setDisplays, () => undefined);
      }
      return list;
    } catch {
      return [];
    }
  };
  // What the recording screen names: the window and camera lists, loaded when the popover is
  // shown during a recording of one of them.
  const loadNames = (s: Status) => {
    if (s.target?.mode === 'window') void invoke('list_windows').then((l) => setWindows(l), () => undefined);
    if (s.target?.mode === 'camera') void invoke('list_cameras').then(setCameras, () => undefined);
  };
  const refreshStatus = async () => {
    try {
      const s = await invoke('capture_status');
      statusAt.current = Date.now();
      stoppedAt.current = null;
      setStatus(s);
      if (s.recording) {
        if (state.current.screen !== 'recording') loadNames(s);
        setScreen('recording');
      } else if (state.current.screen === 'recording') setScreen('config');
      return s;
    } catch (e) {
      setError(errorText(e));
    }
    return null;
  };
  const chosenDisplay = (list: Display[] = displays) =>
    state.current.displayId ?? list.find((d) => d.primary)?.displayId ?? null;
  // The camera bubble shown for a recording: the bar and the main window learn it is on.
  const showBubble = async (args: ArgsOf<'show_camera_bubble'>) => {
    await invoke('show_camera_bubble', args);
    void emit('bubble:summoned');
  };

  const start = async (args: StartArgs) => {
    setError(null);
    try {
      await invoke('capture_start', { mic, systemAudio: args.mode === 'camera' ? false : sys, ...args });
      hideSelf();
    } catch (e) {
      void invoke('hide_record_frame');
      void invoke('hide_record_controls');
      if (isCountdownCancelled(e)) return setScreen('config');
      if (isPermissionError(e)) {
        setBlocked(errorText(e));
        setScreen('permission');
      } else {
        setScreen('config');
        setError(errorText(e));
      }
      // An area's recording starts from the selector, with the popover hidden: it comes back
      // to say why nothing is recording.
      if (!state.current.opened) void invoke('show_companion').catch(() => undefined);
    }
  };
  const startRecording = async () => {
    const d = chosenDisplay();
    switch (state.current.mode) {
      case 'display':
        if (cam) await showBubble({ displayId: d }).catch(() => undefined);
        return start({ mode: 'display', displayId: d });
      case 'window':
        if (!chosenWindow) return openWindows();
        return start({
          mode: 'window',
          windowId: chosenWindow.windowId,
          captureDevtools: devtools && isChromiumBundle(chosenWindow.bundleId),
        });
      case 'region':
        if (cam) await showBubble({ displayId: d }).catch(() => undefined);
        return invoke('show_region_selector', { displayId: d }).catch((e) => setError(errorText(e)));
      case 'camera': {
        const list = await invoke('list_cameras').catch(() => []);
        if (list.length === 0) return setError('No camera available to record');
        if (list.length > 1) {
          setCameras(list);
          return setScreen('cameras');
        }
        return start({ mode: 'camera', cameraId: list[0].cameraId });
      }
      case 'audio':
        return start({ mode: 'audio' });
    }
  };
  const openWindows = async () => {
    setScreen('windows');
    setWindows(null);
    setWindowsError(null);
    try {
      const list = await invoke('list_windows');
      setWindows(Array.isArray(list) ? list : []);
    } catch (e) {
      setWindows([]);
      setWindowsError(errorText(e));
    }
  };
  const startRef = useRef(startRecording);
  startRef.current = startRecording;

  useEffect(() => {
    const stops = [
      listen('popover:shown', () => {
        setOpened(true);
        setError(null);
        setMode(readMode());
        setMic(readMic());
        setSys(readSys());
        setCam(readCam());
        setDevtools(readDevtools());
        void loadDisplays();
        void refreshStatus().then((s) => {
          // Nothing can be recorded until the screen may be read: say so at once.
          if (s && !s.recording && s.supported && !s.permitted) {
            setBlocked(s.reason ?? null);
            setScreen('permission');
          }
        });
        void emit('popover:visible', true);
      }),
      listen('popover:hidden', () => {
        setOpened(false);
        void emit('popover:visible', false);
      }),
      listen('popover:set-mode', (m) => {
        // Opened by the shortcut while recording: the recording screen stays.
        if (state.current.screen === 'recording') return;
        if (m.mode === 'window') {
          setSource('window');
          return void openWindows();
        }
        if (m.mode === 'region') {
          setSource('region');
          // A popover just shown may not have its displays yet: the selector opens on a display
          // of the fresh list.
          if ('autostart' in m && m.autostart) {
            void loadDisplays().then((list) =>
              invoke('show_region_selector', { displayId: chosenDisplay(list) }).catch((e) => setError(errorText(e))),
            );
          }
          return;
        }
        setSource('display');
        if ('displayId' in m && typeof m.displayId === 'number') setDisplayId(m.displayId);
      }),
      listen('capture:state', (s) => {
        void refreshStatus();
        if (!s.recording) {
          hideSelf();
          void invoke('hide_camera_bubble');
        }
      }),
      listen('capture:preroll', (p) => {
        if (p.active) hideSelf();
      }),
      // An area is a display recording with a region.
      listen('capture:region-selected', (r) => {
        void start({ mode: 'display', displayId: r.displayId, region: r.region });
      }),
      listen('capture:region-cancelled', () => undefined),
      listen('rec:start-request', () => {
        if (state.current.screen === 'recording' || state.current.mode !== 'display') return;
        void startRef.current();
      }),
      listen('bubble:live', () => setCameraLive(true)),
      // Shown again during a recording, it shows the recording, not the screen it was hidden on.
      refreshBeforeReveal(() => refreshStatus()),
    ];
    void loadDisplays();
    void refreshStatus();
    const timer = setInterval(() => setNow(Date.now()), 500);
    // Esc closes the popover, as it closes every other overlay; a key an open control takes
    // for itself (a list's own Esc) is left to it.
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      hideSelf();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      stops.forEach((s) => s());
      clearInterval(timer);
      window.removeEventListener('keydown', onKey);
    };
  }, []);

  // While configuring a full-screen recording on several displays, the frame and the bar
  // preview the chosen display; the bubble previews for camera recordings.
  useEffect(() => {
    if (!opened || screen !== 'config') return;
    const d = chosenDisplay();
    if (mode === 'display' && displays.length > 1) {
      void invoke('show_record_frame', { mode: 'selecting', displayId: d }).catch(() => undefined);
      void invoke('show_record_controls', { displayId: d }).catch(() => undefined);
    }
    if (mode === 'camera') void invoke('show_camera_bubble', { rectangular: true }).catch(() => undefined);
    else if (mode === 'display' && cam) void showBubble({ displayId: d }).catch(() => undefined);
    return () => {
      if (mode === 'display' && displays.length > 1) {
        void invoke('hide_record_frame');
        void invoke('hide_record_controls');
      }
    };
  }, [opened, screen, mode, displayId, displays.length, cam]);

  const setSource = (m: CaptureMode) => {
    setMode(m);
    writeMode(m);
  };
  const toggle = (value: boolean, set: (v: boolean) => void, write: (v: boolean) => void) => () => {
    set(!value);
    write(!value);
  };
  const noWindows = windowsRefused(status);
  const startHint =
    mode === 'window' && noWindows
      ? WINDOWS_NOT_OFFERED
      : mode === 'audio' && !mic && !sys
      ? 'Turn on a microphone or system audio'
      : mode === 'camera' && !cameraLive
        ? 'Waiting for the camera preview…'
        : null;

  return (
    <main class="qo-overlay qo-popover" ref={panel}>
      {error && <p class="qo-error" role="alert">{error}</p>}
      {screen === 'permission' && (
        <section class="qo-popover-blocked">
          <h2>{blockedScreen(blocked).title}</h2>
          <p>{blockedScreen(blocked).text}</p>
          {blockedScreen(blocked).retry ? (
            <button
              class="qo-start"
              onClick={() => {
                setScreen('config');
                void startRef.current();
              }}
            >
              Start again
            </button>
          ) : (
            <button onClick={() => setScreen('config')}>Back</button>
          )}
        </section>
      )}
      {screen === 'recording' && status && (
        <section class="qo-popover-recording">
          <h2>{pause.paused ? 'Paused' : 'Recording'}</h2>
          <p>{targetText(status, displays, windows ?? [], cameras)}</p>
          <p class="qo-timer">
            {clockText(
              stoppedAt.current ??
                (status.elapsedMs ?? 0) + (status.paused || pause.paused ? 0 : now - statusAt.current),
            )}
          </p>
          {pause.refused && (
            <p class="qo-error" role="alert">
              {pause.refused.words}: {pause.refused.why}
            </p>
          )}
          {status.canPause && (
            <button
              aria-busy={pause.busy}
              onClick={() => {
                if (!status.paused && !pause.paused) {
                  stoppedAt.current = (status.elapsedMs ?? 0) + (Date.now() - statusAt.current);
                }
                pause.press();
              }}
            >
              {pause.paused ? 'Resume' : 'Pause'}
            </button>
          )}
          <button onClick={() => void invoke('capture_stop').then(refreshStatus)}>Stop</button>
        </section>
      )}
      {screen === 'windows' && (
        <section>
          <button onClick={() => setScreen('config')}>Back</button>
          {windowListNote(windows, windowsError) !== null && (
            <p class="qo-popover-note" role="status">
              {windowListNote(windows, windowsError)}
            </p>
          )}
          <ul class="qo-window-list" aria-label="Windows">
            {(windows ?? []).map((w) => (
              <li key={w.windowId}>
                <button
                  onClick={() => {
                    setChosenWindow(w);
                    setScreen('config');
                  }}
                >
                  {w.appName} — {w.title}
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
      {screen === 'cameras' && (
        <section>
          <button onClick={() => setScreen('config')}>Back</button>
          {cameras.map((c) => (
            <button key={c.cameraId} onClick={() => void start({ mode: 'camera', cameraId: c.cameraId })}>
              {c.name}
            </button>
          ))}
        </section>
      )}
      {screen === 'config' && (
        <section>
          <div class="qo-sources" role="radiogroup">
            {SOURCES.map((s) => {
              const refused = s.mode === 'window' && noWindows;
              return (
                <button
                  key={s.mode}
                  role="radio"
                  aria-checked={mode === s.mode}
                  disabled={refused}
                  title={refused ? WINDOWS_NOT_OFFERED : undefined}
                  onClick={() => setSource(s.mode)}
                >
                  {s.label}
                </button>
              );
            })}
          </div>
          {(mode === 'display' || mode === 'region') && displays.length > 1 && (
            <div class="qo-screens">
              {displays.map((d, i) => (
                <button key={d.displayId} aria-pressed={chosenDisplay() === d.displayId} onClick={() => setDisplayId(d.displayId)}>
                  Screen {i + 1}
                  {d.primary ? ' · main' : ''}
                </button>
              ))}
            </div>
          )}
          {mode === 'window' && !noWindows && (
            // Always a way to the list: the window chosen last time (or none yet) is only a start.
            <button class="qo-window-choice" title="Choose the window to record" onClick={() => void openWindows()}>
              {chosenWindow ? `${chosenWindow.appName} — ${chosenWindow.title}` : 'Choose a window…'}
              {chosenWindow && <span class="qo-muted"> · Change</span>}
            </button>
          )}
          <label>
            <input type="checkbox" checked={mic} onChange={toggle(mic, setMic, writeMic)} /> Microphone
          </label>
          {mode !== 'camera' && (
            <label>
              <input type="checkbox" checked={sys} onChange={toggle(sys, setSys, writeSys)} /> System audio
            </label>
          )}
          {(mode === 'display' || mode === 'region') && (
            <label>
              <input type="checkbox" checked={cam} onChange={toggle(cam, setCam, writeCam)} /> Camera bubble
            </label>
          )}
          {mode === 'window' && isChromiumBundle(chosenWindow?.bundleId) && (
            <label>
              <input type="checkbox" checked={devtools} onChange={toggle(devtools, setDevtools, writeDevtools)} /> Capture
              DevTools
            </label>
          )}
          <button class="qo-start" disabled={startHint !== null} title={startHint ?? undefined} onClick={() => void startRecording()}>
            Start recording
          </button>
          {startHint && <p class="qo-hint">{startHint}</p>}
        </section>
      )}
      <footer>
        <button onClick={() => void invoke('open_library')}>Open library ↗</button>
        <button
          onClick={() => {
            hideSelf();
            void requestQuit().catch((e) => setError(errorText(e)));
          }}
        >
          Quit
        </button>
        <button
          aria-label="Close"
          onClick={() => {
            void invoke('hide_record_frame');
            void invoke('hide_record_controls');
            void invoke('hide_camera_bubble');
            hideSelf();
          }}
        >
          ✕
        </button>
      </footer>
    </main>
  );
}
