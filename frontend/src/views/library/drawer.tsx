// The recording drawer inside the main window: pick a source and its audio, then start.
import { useEffect, useState } from 'preact/hooks';
import { commandAvailable, globalShortcut, NOT_AVAILABLE } from '../../available';
import { errorText, isCountdownCancelled } from '../../errors';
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

const MODE_OF: Record<RecSource, string> = { screen: 'display', window: 'window', camera: 'camera', audio: 'audio' };

interface WindowEntry {
  id?: number;
  windowId?: number;
  title?: string;
  appName?: string;
}

export function RecordDrawer({ state, controller }: { state: AppState; controller: LibraryController }) {
  const [mic, setMic] = useState(readMic());
  const [sys, setSys] = useState(readSys());
  const [cam, setCam] = useState(readCam());
  const [windows, setWindows] = useState<WindowEntry[] | null>(null);
  const [windowId, setWindowId] = useState<number | null>(null);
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
  const canListWindows = commandAvailable('list_windows');
  const shortcut = globalShortcut();

  useEffect(() => {
    if (source !== 'window' || !canListWindows) return;
    controller.call<WindowEntry[]>('list_windows').then(
      (list) => setWindows(Array.isArray(list) ? list : []),
      (e) => setError(errorText(e)),
    );
  }, [source, controller, canListWindows]);

  const start = async () => {
    setError(null);
    setStarting(true);
    try {
      if (source === 'screen' && cam) await controller.call('show_camera_bubble', { displayId: null, rectangular: false });
      await controller.call('capture_start', {
        mic,
        systemAudio: sys,
        mode: MODE_OF[source],
        windowId: source === 'window' ? windowId : null,
      });
    } catch (e) {
      if (!isCountdownCancelled(e)) setError(errorText(e));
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
        {SOURCES.map(([value, label, icon]) => (
          <button key={value} type="button" role="radio" aria-checked={source === value} onClick={() => controller.store.set({ recSource: value })}>
            <Icon name={icon} size={16} /> {label}
          </button>
        ))}
      </div>
      {source === 'window' && (
        <select class="qo-select" aria-label="Window" disabled={!canListWindows} value={windowId ?? ''} onChange={(e) => setWindowId(Number((e.target as HTMLSelectElement).value) || null)}>
          <option value="">
            {!canListWindows
              ? NOT_AVAILABLE
              : windows === null
                ? 'Loading windows…'
                : windows.length === 0
                  ? 'No other windows are open'
                  : 'Choose a window'}
          </option>
          {(windows ?? []).map((w) => {
            const id = w.windowId ?? w.id;
            return (
              <option key={id} value={id}>
                {[w.appName, w.title].filter(Boolean).join(' — ')}
              </option>
            );
          })}
        </select>
      )}
      <div class="qo-drawer-toggles">
        {toggle('Microphone', mic, setMic, writeMic)}
        {toggle('System audio', sys, setSys, writeSys)}
        {source === 'screen' && toggle('Camera bubble', cam, setCam, writeCam)}
      </div>
      {error && <p class="qo-inline-error">{error}</p>}
      <div class="qo-drawer-foot">
        {!canRecord ? (
          <span class="qo-muted">Recording: {NOT_AVAILABLE}</span>
        ) : (
          shortcut && <span class="qo-muted">{shortcut}: {GLOBAL_SHORTCUT_ACTION.toLowerCase()}</span>
        )}
        <button
          type="button"
          class="qo-button qo-button-record"
          disabled={!canRecord || starting || (source === 'window' && windowId === null)}
          title={canRecord ? undefined : NOT_AVAILABLE}
          onClick={start}
        >
          Start recording
        </button>
      </div>
    </section>
  );
}
