// The onboarding's steps other than sharing: permissions, the first recording, transcripts and
// summaries, and the DevTools extension.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, isCountdownCancelled } from '../../errors';
import { formatDuration } from '../../format';
import { listen } from '../../ipc';
import type { LibraryController } from '../../library/controller';
import { itemTitle, type MediaItem } from '../../library/types';
import { storeCheckpoint } from '../../onboarding/flow';
import { engineConfigToSave, engineFormFromReply, type EngineKind } from '../../settings/forms';
import { LANGUAGES, recommendedWhisperModel } from '../../settings/models';
import { CommandButton, Toggle, useCommand } from '../settings/controls';
import { ModelList } from '../settings/model_lists';

export interface StepProps {
  controller: LibraryController;
  // The step's purpose is met (or no longer blocks): the row can be ticked.
  onDone: () => void;
  // The user goes on without it: the row is marked skipped.
  onSkip: () => void;
}

const PERMISSION_POLL_MS = 1000;

// Linux asks nothing for these: when a grant is still missing after Allow or Open settings,
// this is what the user can do about it.
export const GRANT_HINTS: Readonly<Record<'screen' | 'mic' | 'camera', string>> = {
  screen: 'Screen recording needs an X11 session; there is nothing to allow on Linux.',
  mic: 'No microphone found. Plug one in or choose an input in your sound settings — Linux asks no permission for it.',
  camera: "No camera found. Plug one in, or make sure your user may use it (the 'video' group) — Linux asks no permission for it.",
};

interface Permissions {
  screen: boolean;
  mic: boolean;
  camera: boolean;
}

export function PermissionsStep({ controller, onDone }: StepProps) {
  const [status, setStatus] = useState<Permissions | null>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      controller.call('permissions_status').then(
        (s) => live && setStatus({ screen: s?.screen === true, mic: s?.mic === true, camera: s?.camera === true }),
        () => {},
      );
    void read();
    const timer = setInterval(read, PERMISSION_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [controller]);

  const grants: [keyof Permissions, string, 'activate_screen_recording' | 'prompt_microphone_access' | 'prompt_camera_access', 'activate_screen_recording' | 'activate_microphone_access' | 'activate_camera_access'][] = [
    ['screen', 'Screen recording', 'activate_screen_recording', 'activate_screen_recording'],
    ['mic', 'Microphone', 'prompt_microphone_access', 'activate_microphone_access'],
    ['camera', 'Camera (optional)', 'prompt_camera_access', 'activate_camera_access'],
  ];
  const [hints, setHints] = useState<Partial<Record<keyof Permissions, string>>>({});
  // Every press answers: the grant is read again, and when it is still missing the row says why.
  const call = async (key: keyof Permissions, cmd: (typeof grants)[number][2] | (typeof grants)[number][3]) => {
    try {
      await controller.call(cmd);
      const now = await controller.call('permissions_status');
      const next = { screen: now?.screen === true, mic: now?.mic === true, camera: now?.camera === true };
      setStatus(next);
      setHints((h) => ({ ...h, [key]: next[key] ? undefined : GRANT_HINTS[key] }));
    } catch (e) {
      setHints((h) => ({ ...h, [key]: errorText(e) }));
    }
  };
  return (
    <div class="qo-step-body">
      <p class="qo-muted">quorvane records the screen and, when you want, your microphone and camera.</p>
      <ul class="qo-set-list" aria-label="Permissions">
        {grants.map(([key, label, request, settings]) => (
          <li key={key} class="qo-set-row" data-grant={key} data-granted={status?.[key] ? 'true' : 'false'}>
            <span class="qo-set-grow">{label}</span>
            <span class={status?.[key] ? 'qo-chip' : 'qo-muted'}>{status === null ? '…' : status[key] ? 'Allowed' : 'Not allowed'}</span>
            {!status?.[key] && (
              <>
                <CommandButton needs={[request]} label="Allow" small onClick={() => void call(key, request)} />
                <CommandButton needs={[settings]} label="Open settings" small onClick={() => void call(key, settings)} />
              </>
            )}
            {!status?.[key] && hints[key] && (
              <p class="qo-muted qo-grant-hint" role="status">
                {hints[key]}
              </p>
            )}
          </li>
        ))}
      </ul>
      <div class="qo-set-actions">
        <CommandButton
          needs={['relaunch_app']}
          label="Relaunch quorvane"
          small
          onClick={() => {
            controller.store.set({ onboardingAt: 'permissions' });
            void storeCheckpoint(controller).then(() => controller.call('relaunch_app').catch((e) => controller.toast(errorText(e))));
          }}
        />
        <button type="button" class="qo-button qo-button-primary" disabled={!status?.screen} onClick={onDone}>
          Continue
        </button>
      </div>
    </div>
  );
}

const FIRST_RECORDING_MS = 10_000;
const CLOCK_TICK_MS = 200;

type RecordingPhase = { kind: 'idle' } | { kind: 'starting' } | { kind: 'recording'; since: number } | { kind: 'saving' } | { kind: 'saved'; item: MediaItem | null } | { kind: 'failed' };

// The recording's own time as capture_status last told it: it does not run while the recorder
// waits for its first frame, so the clip is as long as this clock says.
type RecordedClock = { elapsedMs: number; at: number; running: boolean };

function recordedNow(clock: RecordedClock | null, since: number, now: number): number {
  if (!clock) return now - since;
  return clock.elapsedMs + (clock.running ? now - clock.at : 0);
}

export function RecordingStep({ controller, onDone }: StepProps) {
  const [mic, setMic] = useState(true);
  const [phase, setPhase] = useState<RecordingPhase>({ kind: 'idle' });
  const [now, setNow] = useState(Date.now());
  const stopping = useRef(false);
  const clock = useRef<RecordedClock | null>(null);

  useEffect(() => {
    if (phase.kind !== 'recording') return;
    const refresh = () =>
      controller.call('capture_status').then(
        (s) => {
          if (typeof s?.elapsedMs !== 'number') return;
          clock.current = { elapsedMs: s.elapsedMs, at: Date.now(), running: s.starting !== true && s.paused !== true };
        },
        () => {},
      );
    void refresh();
    const stop = listen('capture:state', () => void refresh());
    return stop;
  }, [phase.kind, controller]);

  useEffect(() => {
    if (phase.kind !== 'recording') return;
    const timer = setInterval(() => {
      const t = Date.now();
      setNow(t);
      if (recordedNow(clock.current, phase.since, t) >= FIRST_RECORDING_MS && !stopping.current) {
        stopping.current = true;
        setPhase({ kind: 'saving' });
        controller.call('capture_stop').catch(() => setPhase({ kind: 'failed' }));
      }
    }, CLOCK_TICK_MS);
    return () => clearInterval(timer);
  }, [phase, controller]);

  // The clip is in the library once the recorder has finished it.
  useEffect(() => {
    if (phase.kind !== 'saving') return;
    const show = () =>
      controller.call('list_media_page', { limit: 1 }).then(
        (items) => setPhase({ kind: 'saved', item: Array.isArray(items) && items.length > 0 ? items[0] : null }),
        () => {},
      );
    const stops = [
      listen('library:changed', () => void show()),
      listen('capture:error', () => setPhase({ kind: 'failed' })),
    ];
    return () => stops.forEach((stop) => stop());
  }, [phase.kind, controller]);

  const start = async () => {
    stopping.current = false;
    clock.current = null;
    setPhase({ kind: 'starting' });
    try {
      await controller.call('capture_start', { mic, systemAudio: true });
      setNow(Date.now());
      setPhase({ kind: 'recording', since: Date.now() });
    } catch (error) {
      setPhase(isCountdownCancelled(error) ? { kind: 'idle' } : { kind: 'failed' });
    }
  };

  const elapsed = phase.kind === 'recording' ? Math.min(FIRST_RECORDING_MS, recordedNow(clock.current, phase.since, now)) : 0;
  return (
    <div class="qo-step-body" data-phase={phase.kind}>
      <p class="qo-muted">A ten-second recording of your screen shows how recordings land in your library.</p>
      <Toggle label="Record the microphone" checked={mic} disabled={phase.kind !== 'idle' && phase.kind !== 'failed'} onChange={setMic} />
      {phase.kind === 'recording' && (
        <p class="qo-first-clock" aria-live="polite">
          Recording… {formatDuration(elapsed / 1000)} / {formatDuration(FIRST_RECORDING_MS / 1000)}
        </p>
      )}
      {phase.kind === 'starting' && <p class="qo-muted">Starting…</p>}
      {phase.kind === 'saving' && <p class="qo-muted">Saving the recording…</p>}
      {phase.kind === 'failed' && <p class="qo-inline-error">Recording failed.</p>}
      {phase.kind === 'saved' && (
        <p class="qo-first-clip">
          {phase.item ? (
            <>
              <strong>{itemTitle(phase.item)}</strong>
              <span class="qo-muted"> · {formatDuration((phase.item.durationMs ?? 0) / 1000)}</span>
            </>
          ) : (
            'Saved to your library.'
          )}
        </p>
      )}
      <div class="qo-set-actions">
        {(phase.kind === 'idle' || phase.kind === 'failed') && (
          <CommandButton needs={['capture_start', 'capture_stop']} label="Record 10 seconds" primary onClick={() => void start()} />
        )}
        {phase.kind === 'saved' && (
          <button type="button" class="qo-button qo-button-primary" onClick={onDone}>
            Continue
          </button>
        )}
      </div>
    </div>
  );
}

const SUMMARY_ENGINES: readonly [EngineKind, string][] = [
  ['local', 'Local model'],
  ['claude', 'Claude Code'],
  ['codex', 'Codex CLI'],
  ['gemini', 'Gemini CLI'],
];

export function TranscriptsStep({ controller, onDone, onSkip }: StepProps) {
  const memory = useCommand(controller, 'system_memory');
  const models = useCommand(controller, 'whisper_models_status');
  const engine = useCommand(controller, 'get_engine_config');
  const engines = useCommand(controller, 'detect_engines');
  const [language, setLanguage] = useState('');
  const total = typeof memory.value?.totalBytes === 'number' ? memory.value.totalBytes : null;
  const recommended = recommendedWhisperModel(total, language);
  const form = engine.value !== null ? engineFormFromReply(engine.value) : null;
  const installed = new Set(
    (Array.isArray(engines.value) ? engines.value : []).filter((e) => (e as { installed?: unknown })?.installed === true).map((e) => (e as { kind: string }).kind),
  );
  const anyDownloaded = Array.isArray(models.value) && models.value.some((m) => (m as { downloaded?: unknown })?.downloaded === true);

  const chooseLanguage = async (code: string) => {
    setLanguage(code);
    try {
      await controller.call('whisper_set_default_language', { language: code });
      const model = recommendedWhisperModel(total, code);
      // A single-language model serves its language through the per-language map.
      if (model.endsWith('.en') && code === 'en') {
        const map = await controller.call('whisper_lang_models');
        await controller.call('whisper_set_lang_models', { models: { ...(map ?? {}), en: model } });
      }
    } catch (error) {
      controller.toast(`Couldn't change the language: ${errorText(error)}`);
    }
  };
  const chooseEngine = (kind: EngineKind) => {
    if (!form) return;
    controller.call('save_engine_config', { config: engineConfigToSave({ ...form, engine: kind }) }).then(engine.reload, (e) =>
      controller.toast(`Couldn't save the AI engine: ${errorText(e)}`),
    );
  };

  return (
    <div class="qo-step-body" data-detected={engines.value !== null || engines.error !== null ? 'true' : 'false'}>
      <label class="qo-set-field">
        <span class="qo-set-label">Your recordings are mostly in</span>
        <select class="qo-set-input" value={language} onChange={(e) => void chooseLanguage((e.target as HTMLSelectElement).value)}>
          {LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <p class="qo-muted">
        Recommended for this computer{total !== null ? ` (${Math.round(total / 1024 ** 3)} GB of memory)` : ''}: <strong>{recommended}</strong>
      </p>
      <ModelList kind="whisper" controller={controller} custom={false} />
      <h4 class="qo-set-subtitle">Summaries</h4>
      {form && (
        <div class="qo-segmented qo-set-choice" role="radiogroup" aria-label="Summary engine">
          {SUMMARY_ENGINES.filter(([kind]) => kind === 'local' || installed.has(kind) || form.engine === kind).map(([kind, label]) => (
            <button type="button" role="radio" key={kind} aria-checked={form.engine === kind} onClick={() => chooseEngine(kind)}>
              {label}
            </button>
          ))}
        </div>
      )}
      {form?.engine === 'local' && <ModelList kind="ai" controller={controller} custom={false} />}
      <div class="qo-set-actions">
        {/* Without a model nothing is set up: the row reads Skipped, not Done. */}
        <button type="button" class="qo-button qo-button-primary" onClick={anyDownloaded ? onDone : onSkip}>
          {anyDownloaded ? 'Continue' : 'Continue without a model'}
        </button>
      </div>
    </div>
  );
}

const EXTENSION_POLL_MS = 2000;

const NO_EXTENSION_HERE = "This copy of quorvane doesn't include the browser extension, so there's nothing to load. Recordings work without it.";

export function DevtoolsStep({ controller, onDone, onSkip }: StepProps) {
  const [present, setPresent] = useState(false);
  const [folderNote, setFolderNote] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const poll = () =>
      controller.call('devtools_extension_present').then(
        (p) => live && setPresent(p === true),
        () => {},
      );
    void poll();
    const timer = setInterval(poll, EXTENSION_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [controller]);
  return (
    <div class="qo-step-body">
      <p class="qo-muted">
        The DevTools extension adds a Chromium window's console and network log to its recording. Load the folder as an unpacked
        extension on the browser's extensions page.
      </p>
      {folderNote !== NO_EXTENSION_HERE && (
        <p data-present={present ? 'true' : 'false'}>{present ? 'The extension is connected.' : 'Waiting for the extension…'}</p>
      )}
      {folderNote && (
        <p class="qo-muted" role="status">
          {folderNote}
        </p>
      )}
      <div class="qo-set-actions">
        <CommandButton
          needs={['reveal_extension_folder']}
          label="Show the extension folder"
          small
          onClick={() =>
            void controller.call('reveal_extension_folder').then(
              () => setFolderNote('The folder is open in your file manager.'),
              (e) => setFolderNote(errorText(e).includes("isn't available in this build") ? NO_EXTENSION_HERE : errorText(e)),
            )
          }
        />
        {present ? (
          <button type="button" class="qo-button qo-button-primary" onClick={onDone}>
            Continue
          </button>
        ) : (
          <button type="button" class="qo-button qo-button-primary" onClick={onSkip}>
            Continue without the extension
          </button>
        )}
      </div>
    </div>
  );
}
