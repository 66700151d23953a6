import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, isPermissionError } from '../../errors';
import { emit, invoke, listen } from '../../ipc';
import { requestQuit } from '../../quit';
import type { CaptureMode } from '../../storage';
import { readCam, readDevtools, readMic, readMode, readSys, writeCam, writeDevtools, writeMic, writeMode, writeSys } from '../../storage';
import { clockText, isChromiumBundle, POPOVER_WIDTH, popoverHeight, type Region } from './overlay_rules';

type Display = { displayId: number; width: number; height: number; primary: boolean };
type WindowEntry = { windowId: number; title: string; appName: string; bundleId: string | null };
type Camera = { cameraId: string; name: string };
type Status = {
  recording: boolean;
  paused: boolean;
  canPause: boolean;
  elapsedMs: number | null;
  target: { mode?: string; displayId?: number | null; appName?: string; title?: string; cameraName?: string } | null;
};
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

function targetText(s: Status, displays: Display[]): string {
  const t = s.target ?? {};
  const screenLabel = () => {
    const i = displays.findIndex((d) => d.displayId === t.displayId);
    return t.displayId == null || i < 0 ? 'Main screen' : `Screen ${i + 1}`;
  };
  if (t.mode === 'display') return `Full screen · ${screenLabel()}`;
  if (t.mode === 'region') return `Selected area · ${screenLabel()}`;
  if (t.mode === 'window') return `${t.appName ?? ''} — ${t.title ?? ''}`;
  if (t.mode === 'camera') return `Camera · ${t.cameraName ?? ''}`;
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
      void invoke('plugin:window|set_size', { width: POPOVER_WIDTH, height }).catch(() => undefined);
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
  const [error, setError] = useState<string | null>(null);
  const [now, setNow] = useState(Date.now());
  const [opened, setOpened] = useState(false);
  const panel = useRef<HTMLElement>(null);
  useFollowedHeight(panel);
  const state = useRef({ mode, displayId, screen });
  state.current = { mode, displayId, screen };

  const loadDisplays = async () => {
    try {
      const list = await invoke<Display[]>('list_displays', {});
      setDisplays(list);
      return list;
    } catch {
      return [];
    }
  };
  const refreshStatus = async () => {
    try {
      const s = await invoke<Status>('capture_status');
      statusAt.current = Date.now();
      setStatus(s);
      if (s.recording) setScreen('recording');
      else if (state.current.screen === 'recording') setScreen('config');
    } catch (e) {
      setError(errorText(e));
    }
  };
  const chosenDisplay = () => state.current.displayId ?? displays.find((d) => d.primary)?.displayId ?? null;

  const start = async (args: Record<string, unknown>) => {
    setError(null);
    try {
      await invoke('capture_start', { mic, systemAudio: args.mode === 'camera' ? false : sys, ...args });
      hideSelf();
    } catch (e) {
      void invoke('hide_record_frame');
      void invoke('hide_record_controls');
      if (isPermissionError(e)) setScreen('permission');
      else {
        setScreen('config');
        setError(errorText(e));
      }
    }
  };
  const startRecording = async () => {
    const d = chosenDisplay();
    switch (state.current.mode) {
      case 'display':
        if (cam) await invoke('show_camera_bubble', { displayId: d }).catch(() => undefined);
        return start({ mode: 'display', displayId: d });
      case 'window':
        if (!chosenWindow) return openWindows();
        return start({
          mode: 'window',
          windowId: chosenWindow.windowId,
          captureDevtools: devtools && isChromiumBundle(chosenWindow.bundleId),
        });
      case 'region':
        return invoke('show_region_selector', { displayId: d }).catch((e) => setError(errorText(e)));
      case 'camera': {
        const list = await invoke<Camera[]>('list_cameras').catch(() => []);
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
      const list = await invoke<WindowEntry[]>('list_windows');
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
        void refreshStatus();
        void emit('popover:visible', { visible: true });
      }),
      listen('popover:hidden', () => {
        setOpened(false);
        void emit('popover:visible', { visible: false });
      }),
      listen<{ mode: string; autostart?: boolean; displayId?: number }>('popover:set-mode', (m) => {
        // Opened by the shortcut while recording: the recording screen stays.
        if (state.current.screen === 'recording') return;
        if (m.mode === 'window') return void openWindows();
        if (m.mode === 'region') {
          setMode('region');
          if (m.autostart) void invoke('show_region_selector', { displayId: chosenDisplay() });
          return;
        }
        setMode('display');
        if (typeof m.displayId === 'number') setDisplayId(m.displayId);
      }),
      listen<{ recording: boolean }>('capture:state', (s) => {
        void refreshStatus();
        if (!s.recording) {
          hideSelf();
          void invoke('hide_camera_bubble');
        }
      }),
      listen<{ active: boolean }>('capture:preroll', (p) => {
        if (p.active) hideSelf();
      }),
      listen<{ displayId: number | null; region: Region }>('capture:region-selected', (r) => {
        void start({ mode: 'region', displayId: r.displayId, region: r.region });
      }),
      listen('capture:region-cancelled', () => undefined),
      listen('rec:start-request', () => {
        if (state.current.screen === 'recording' || state.current.mode !== 'display') return;
        void startRef.current();
      }),
      listen('bubble:live', () => setCameraLive(true)),
    ];
    void loadDisplays();
    void refreshStatus();
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => {
      stops.forEach((s) => s());
      clearInterval(timer);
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
    else if (mode === 'display' && cam) void invoke('show_camera_bubble', { displayId: d }).catch(() => undefined);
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
  const startHint =
    mode === 'audio' && !mic && !sys
      ? 'Turn on a microphone or system audio'
      : mode === 'camera' && !cameraLive
        ? 'Waiting for the camera preview…'
        : null;

  return (
    <main class="qo-overlay qo-popover" ref={panel}>
      {error && <p class="qo-error" role="alert">{error}</p>}
      {screen === 'permission' && (
        <section>
          <h2>Screen{'\u00a0'}Recording is off</h2>
          <p>quorvane needs Screen{'\u00a0'}Recording permission to capture your screen.</p>
          <button
            onClick={() =>
              void invoke('activate_screen_recording').then(() =>
                setError('System Settings opened. Enable quorvane there, then relaunch the app.'),
              )
            }
          >
            Enable Screen Recording
          </button>
        </section>
      )}
      {screen === 'recording' && status && (
        <section class="qo-popover-recording">
          <h2>{status.paused ? 'Paused' : 'Recording'}</h2>
          <p>{targetText(status, displays)}</p>
          <p class="qo-timer">{clockText((status.elapsedMs ?? 0) + (status.paused ? 0 : now - statusAt.current))}</p>
          {status.canPause && (
            <button onClick={() => void invoke(status.paused ? 'capture_resume' : 'capture_pause').then(refreshStatus)}>
              {status.paused ? 'Resume' : 'Pause'}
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
          <ul>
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
            {SOURCES.map((s) => (
              <button key={s.mode} role="radio" aria-checked={mode === s.mode} onClick={() => setSource(s.mode)}>
                {s.label}
              </button>
            ))}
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
          {mode === 'window' && chosenWindow && <p>{chosenWindow.appName} — {chosenWindow.title}</p>}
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
