// The recording drawer inside the main window: pick a source and its audio, then start.
import { useEffect, useState } from 'preact/hooks';
import { commandAvailable, globalShortcut, globalShortcutRefusal, NOT_AVAILABLE, WINDOWS_NOT_OFFERED, windowsRefused } from '../../available';
import { errorText, isCountdownCancelled, isPermissionError } from '../../errors';
import { emit, type ArgsOf } from '../../ipc';
import type { LibraryController } from '../../library/controller';
import { GLOBAL_SHORTCUT_ACTION } from '../../library/keyboard';
import type { AppState, RecSource } from '../../library/state';
import { readCam, readMic, readSys, writeCam, writeMic, writeSys } from '../../storage';
import { Icon, type IconName } from './icons';

const SOURCES: readonly [RecSource, string, IconName][] = [
  ['screen', 'Screen', 'screen'],
  ['window', 'Window', 'file'],
  ['camera', 'Camera', 'camera'],
  ['audio', 'Audio', 'audio'],
];

const MODE_OF = { screen: 'display', window: 'window', camera: 'camera', audio: 'audio' } as const satisfies Record<
  RecSource,
  NonNullable<ArgsOf<'capture_start'>['mode']>
>;

interface WindowEntry {
  windowId: number;
  title?: string;
  appName?: string;
}
interface Display {
  displayId: number;
  primary?: boolean;
}
interface Camera {
  cameraId: string;
  name: string;
}
interface Permissions {
  supported?: boolean;
  reason?: string | null;
  permitted?: boolean;
  micPermitted?: boolean;
  windowsRecordable?: boolean;
}

// The chosen option of a select, or null for its placeholder (an id of 0 is an id).
export function chosenId(value: string): number | null {
  if (value === '') return null;
  const id = Number(value);
  return Number.isInteger(id) && id >= 0 ? id : null;
}

export function RecordDrawer({ state, controller }: { state: AppState; controller: LibraryController }) {
  const [mic, setMic] = useState(readMic());
  const [sys, setSys] = useState(readSys());
  const [cam, setCam] = useState(readCam());
  const [windows, setWindows] = useState<WindowEntry[] | null>(null);
  const [windowId, setWindowId] = useState<number | null>(null);
  const [displays, setDisplays] = useState<Display[]>([]);
  const [displayId, setDisplayId] = useState<number | null>(null);
  const [cameras, setCameras] = useState<Camera[] | null>(null);
  const [cameraId, setCameraId] = useState<string | null>(null);
  const [permissions, setPermissions] = useState<Permissions | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const source = state.recSource;

  // The back end learns the audio choices when the drawer opens and whenever they change.
  useEffect(() => {
    if (commandAvailable('set_capture_prefs')) controller.call('set_capture_prefs', { mic, systemAudio: sys }).catch(() => {});
  }, [mic, sys, controller]);

  // An error belongs to the source it happened with.
  useEffect(() => setError(null), [source]);

  const canRecord = commandAvailable('capture_start');
  const noWindows = windowsRefused(permissions);
  const canListWindows = commandAvailable('list_windows') && !noWindows;
  const shortcut = globalShortcut();
  const shortcutRefused = globalShortcutRefusal();

  useEffect(() => {
    if (source !== 'window' || !canListWindows) return;
    controller.call('list_windows').then(
      (list) => setWindows(Array.isArray(list) ? list : []),
      (e) => setError(errorText(e)),
    );
  }, [source, controller, canListWindows]);

  // The screens to choose from, as the popover offers them.
  useEffect(() => {
    if (source !== 'screen' || !commandAvailable('list_displays')) return;
    controller.call('list_displays').then(
      (list) => setDisplays(Array.isArray(list) ? list : []),
      () => setDisplays([]),
    );
  }, [source, controller]);

  useEffect(() => {
    if (source !== 'camera' || !commandAvailable('list_cameras')) return;
    controller.call('list_cameras').then(
      (list) => {
        const found = Array.isArray(list) ? list : [];
        setCameras(found);
        setCameraId((id) => (found.some((c) => c.cameraId === id) ? id : (found[0]?.cameraId ?? null)));
      },
      (e) => {
        setCameras([]);
        setError(errorText(e));
      },
    );
  }, [source, controller]);

  // What the platform lets us record, asked when the drawer opens.
  useEffect(() => {
    if (!commandAvailable('capture_status')) return;
    controller.call('capture_status').then(setPermissions, () => setPermissions(null));
  }, [controller]);

  const chosenDisplay = displayId ?? displays.find((d) => d.primary)?.displayId ?? null;
  const needsScreen = source === 'screen' || source === 'window';
  const screenBlocked = needsScreen && permissions !== null && (permissions.supported === false || permissions.permitted === false);
  const micBlocked = mic && permissions !== null && permissions.micPermitted === false;
  const missingChoice =
    (source === 'window' && windowId === null) || (source === 'camera' && (cameras === null || cameraId === null));

  const start = async () => {
    setError(null);
    setStarting(true);
    try {
      if (source === 'screen' && cam) {
        await controller.call('show_camera_bubble', { displayId: chosenDisplay, rectangular: false });
        void emit('bubble:summoned');
      }
      if (source === 'camera') await controller.call('show_camera_bubble', { rectangular: true });
      await controller.call('capture_start', {
        mic,
        systemAudio: source === 'camera' ? false : sys,
        mode: MODE_OF[source],
        displayId: source === 'screen' ? chosenDisplay : null,
        windowId: source === 'window' ? windowId : null,
        cameraId: source === 'camera' ? cameraId : null,
      });
    } catch (e) {
      if (!isCountdownCancelled(e)) {
        const message = errorText(e);
        setError(message);
        // The drawer closes with the countdown, so a refusal after it is told in a toast too.
        controller.toast(`Recording failed: ${message}`);
        if (isPermissionError(e)) setPermissions((p) => ({ ...(p ?? {}), permitted: false }));
      }
    } finally {
      setStarting(false);
    }
  };

  const toggle = (label: string, on: boolean, set: (v: boolean) => void, store: (v: boolean) => void) => (
    <label class="qo-switch">
      <input
        type="checkbox"
        role="switch"
        checked={on}
        onChange={() => {
          store(!on);
          set(!on);
        }}
      />
      <span class="qo-switch-track" aria-hidden="true" />
      {label}
    </label>
  );

  return (
    <section class="qo-drawer" aria-label="New recording">
      <div class="qo-drawer-head">
        <h2>New recording</h2>
        <button type="button" class="qo-icon-button" aria-label="Close" onClick={() => controller.store.set({ recPhase: 'idle' })}>
          <Icon name="close" />
        </button>
      </div>
      <div class="qo-segmented qo-sources" role="radiogroup" aria-label="Source">
        {SOURCES.map(([value, label, icon]) => {
          const refused = value === 'window' && noWindows;
          return (
            <button
              key={value}
              type="button"
              role="radio"
              aria-checked={source === value}
              disabled={refused}
              title={refused ? WINDOWS_NOT_OFFERED : undefined}
              onClick={() => controller.store.set({ recSource: value })}
            >
              <Icon name={icon} size={16} /> {label}
            </button>
          );
        })}
      </div>
      {source === 'window' && noWindows && (
        <p class="qo-inline-error qo-windows-refused" role="note">
          {WINDOWS_NOT_OFFERED}
        </p>
      )}
      {source === 'window' && !noWindows && (
        <select class="qo-select" aria-label="Window" disabled={!canListWindows} value={windowId ?? ''} onChange={(e) => setWindowId(chosenId((e.target as HTMLSelectElement).value))}>
          <option value="">
            {!canListWindows
              ? NOT_AVAILABLE
              : windows === null
                ? 'Loading windows…'
                : windows.length === 0
                  ? 'No other windows are open'
                  : 'Choose a window'}
          </option>
          {(windows ?? []).map((w) => (
            <option key={w.windowId} value={w.windowId}>
              {[w.appName, w.title].filter(Boolean).join(' — ')}
            </option>
          ))}
        </select>
      )}
      {source === 'screen' && displays.length > 1 && (
        <div class="qo-segmented qo-screens" role="radiogroup" aria-label="Screen">
          {displays.map((d, i) => (
            <button key={d.displayId} type="button" role="radio" aria-checked={chosenDisplay === d.displayId} onClick={() => setDisplayId(d.displayId)}>
              Screen {i + 1}
              {d.primary ? ' · main' : ''}
            </button>
          ))}
        </div>
      )}
      {source === 'camera' && cameras !== null && cameras.length !== 1 && (
        <select class="qo-select" aria-label="Camera" value={cameraId ?? ''} onChange={(e) => setCameraId((e.target as HTMLSelectElement).value || null)}>
          {cameras.length === 0 && <option value="">No camera available to record</option>}
          {cameras.map((c) => (
            <option key={c.cameraId} value={c.cameraId}>
              {c.name}
            </option>
          ))}
        </select>
      )}
      <div class="qo-drawer-toggles">
        {toggle('Microphone', mic, setMic, writeMic)}
        {source !== 'camera' && toggle('System audio', sys, setSys, writeSys)}
        {source === 'screen' && toggle('Camera bubble', cam, setCam, writeCam)}
      </div>
      {screenBlocked && (
        <p class="qo-inline-error" role="alert">
          {permissions?.reason ? permissions.reason : 'This session lets nothing read the screen.'}{' '}
          {permissions?.supported !== false && (
            <button
              type="button"
              class="qo-link-button"
              onClick={() =>
                void controller
                  .call('activate_screen_recording')
                  .then(() => controller.call('capture_status'))
                  .then(setPermissions, () => undefined)
              }
            >
              Check again
            </button>
          )}
        </p>
      )}
      {micBlocked && (
        <p class="qo-inline-error" role="alert">
          The microphone cannot be recorded.{' '}
          <button type="button" class="qo-link-button" onClick={() => void controller.call('activate_microphone_access').catch(() => undefined)}>
            Allow microphone
          </button>
        </p>
      )}
      {/* A refused window source says why once, not again as the window list's failure. */}
      {error && !(source === 'window' && noWindows) && <p class="qo-inline-error">{error}</p>}
      <div class="qo-drawer-foot">
        {!canRecord ? (
          <span class="qo-muted">Recording: {NOT_AVAILABLE}</span>
        ) : (
          <>
            {shortcut && <span class="qo-muted">{shortcut}: {GLOBAL_SHORTCUT_ACTION.toLowerCase()}</span>}
            {!shortcut && shortcutRefused && (
              <span class="qo-muted qo-shortcut-refused" role="note">
                {shortcutRefused}: start recordings here
              </span>
            )}
          </>
        )}
        <button
          type="button"
          class="qo-button qo-button-record"
          disabled={!canRecord || starting || missingChoice}
          title={canRecord ? undefined : NOT_AVAILABLE}
          onClick={start}
        >
          Start recording
        </button>
      </div>
    </section>
  );
}
