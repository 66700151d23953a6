// How the main window reacts to what the back end and the other windows announce.
import { errorText, isCountdownCancelled } from '../errors';
import { isDownloadUnreachable, modelDownloadReason, SPEAKER_MODELS_OFFLINE } from '../plain_words';
import type { ArgsOf } from '../ipc';
import type { EventName } from '../ipc_contract';
import { readCam, readMic, readSys, writeCam } from '../storage';
import { leaveOnboardingFor } from '../onboarding/flow';
import type { Invoke, LibraryController } from './controller';
import type { RecPhase } from './state';
import { endTranscribing, progressed, startTranscribing } from './transcribe_queue';

export type Listen = (event: EventName, handler: (payload: unknown) => void) => () => void;

// A run that has not ended this long after it started is given up by the window.
export const PIPELINE_WATCHDOG_MS = 30 * 60 * 1000;

type Payload = Record<string, unknown>;

// Missing members read as absent values.
function obj(payload: unknown): Payload {
  return payload !== null && typeof payload === 'object' && !Array.isArray(payload) ? (payload as Payload) : {};
}
function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}
function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function plural(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

// What the start after a repair put in place: the counts come from the repair's own report.
function repairedMessage(r: Payload): string {
  const items = num(r.items);
  const unreadable = num(r.unreadableParts) ?? 0;
  const copy = text(r.copy);
  const recovered =
    items === null ? 'The library was rebuilt from its damaged database' : `The library was repaired: ${plural(items, 'item')} recovered`;
  const lost = unreadable > 0 ? `; ${plural(unreadable, 'damaged part')} could not be read` : '';
  return `${recovered}${lost}.${copy ? ` The damaged database is kept as ${copy}.` : ''}`;
}

export interface HubDeps {
  controller: LibraryController;
  invoke: Invoke;
  listen: Listen;
}

export function connectEventHub({ controller, invoke, listen }: HubDeps): () => void {
  const { store } = controller;
  const set = store.set;
  const toast = (message: string, action?: Parameters<LibraryController['toast']>[1]) => controller.toast(message, action);
  const watchdogs = new Map<string, ReturnType<typeof setTimeout>>();
  // Offline, the speaker model download fails for every item alike: the notice is given once,
  // and again only after the model arrived or another kind of failure came in between.
  let speakerModelsOfflineTold = false;

  let problemIds = 0;
  const tellRecordingProblem = (message: string) =>
    set((s) => ({ recordingProblems: [...s.recordingProblems, { id: ++problemIds, message }] }));

  const refreshAll = () => {
    void controller.refresh();
    void controller.reloadUrlImports();
  };

  const startWatch = (key: string, clear: () => void, message: string) => {
    const old = watchdogs.get(key);
    if (old !== undefined) clearTimeout(old);
    watchdogs.set(
      key,
      setTimeout(() => {
        watchdogs.delete(key);
        clear();
        toast(message);
      }, PIPELINE_WATCHDOG_MS),
    );
  };
  const stopWatch = (key: string) => {
    const timer = watchdogs.get(key);
    if (timer !== undefined) clearTimeout(timer);
    watchdogs.delete(key);
  };

  const setTranscribing = (id: string, on: boolean) => set((s) => (on ? startTranscribing(s, id) : endTranscribing(s, id)));
  const setFailed = (id: string, error: string | null) =>
    set((s) => {
      const next = { ...s.transcribeFailed };
      if (error === null) delete next[id];
      else next[id] = error;
      return { transcribeFailed: next };
    });
  const setDetecting = (id: string, on: boolean) =>
    set((s) => {
      const next = { ...s.detecting };
      if (on) next[id] = true;
      else delete next[id];
      return { detecting: next };
    });

  const restartRecording = async () => {
    try {
      const status = obj(await invoke('capture_status'));
      // capture_status names its target in capture_start's own terms.
      const target = obj(status.target) as Pick<ArgsOf<'capture_start'>, 'mode' | 'displayId' | 'windowId' | 'region' | 'cameraId'>;
      await invoke('capture_cancel');
      const mode = target.mode ?? 'display';
      if (mode === 'display' && readCam()) {
        await invoke('show_camera_bubble', { displayId: num(target.displayId), rectangular: false });
      }
      await invoke('capture_start', {
        mic: readMic(),
        systemAudio: readSys(),
        mode,
        displayId: num(target.displayId),
        windowId: num(target.windowId),
        region: target.region ?? null,
        cameraId: text(target.cameraId),
        captureDevtools: status.captureDevtools === true,
      });
    } catch (error) {
      set({ recIntent: 'none' });
      if (!isCountdownCancelled(error)) toast(`Restart failed: ${errorText(error)}`);
    }
  };

  const onboardingShown = () => store.get().onboarding === 'needed';

  const handlers: Partial<Record<EventName, (payload: Payload) => void>> = {
    'library:changed': (p) => {
      const reason = text(p.reason);
      if (reason === 'note') {
        void invoke('note_counts').then(
          (pairs) => {
            const noteCounts: Record<string, number> = {};
            for (const pair of Array.isArray(pairs) ? pairs : []) {
              if (Array.isArray(pair) && typeof pair[0] === 'string') noteCounts[pair[0]] = Number(pair[1]) || 0;
            }
            set({ noteCounts });
          },
          () => {},
        );
        return;
      }
      if (reason === 'capture') {
        set({ capturePct: null, captureFinalizing: false });
        toast('Recording saved to library');
      }
      // A finished recording is announced only here: the list must pick it up too.
      refreshAll();
    },
    'capture:preroll': (p) => {
      if (p.active === true) {
        set({ recPhase: 'countdown' });
        return;
      }
      if (store.get().recPhase === 'countdown') set({ recPhase: p.cancelled === true ? 'drawer' : 'idle' });
    },
    'capture:state': (p) => {
      const state = store.get();
      if (p.recording === true) {
        set({
          recPhase: 'recording',
          paused: p.paused === true,
          recIntent: state.recIntent === 'restart' ? 'none' : state.recIntent,
          recStateTold: state.recStateTold + 1,
        });
        return;
      }
      const was: RecPhase = state.recPhase;
      if (was !== 'recording' && was !== 'countdown') return;
      const intent = state.recIntent;
      set({ recPhase: 'idle', paused: false, recIntent: intent === 'restart' ? 'restart' : 'none' });
      if (was !== 'recording') return;
      if (intent === 'discard') {
        toast('Recording discarded');
      } else if (intent !== 'restart') {
        void invoke('show_main_window').catch(() => {});
        void controller.refresh();
        toast('Recording stopped — compressing…');
      }
    },
    'capture:processing': (p) => {
      const pct = num(p.pct);
      set({ capturePct: pct === null ? 0 : Math.round(pct) });
    },
    'capture:delayed': (p) => {
      if (text(p.state) === 'finalizing') set({ captureFinalizing: true });
      else toast('This recording is taking a little longer to finish. It will appear in your library in a few minutes.');
    },
    // Said where it stays until read: a toast would give way to the next one ("Recording stopped",
    // "Recording saved") before anyone could read why.
    // Comes after the recording's "library:changed": it replaces the "saved" toast.
    'capture:duplicate': (p) => {
      const id = text(p.mediaId);
      const title = text(p.title) || 'an item';
      toast(
        `This recording is the same as “${title}”, already in your library, so no new item was added`,
        id ? { label: 'Open', run: () => controller.openClip(id) } : undefined,
      );
    },
    'capture:error': (p) => tellRecordingProblem(`Recording failed: ${text(p.error) ?? ''}`),
    // The recording goes on; the item lacks those seconds, which the person should know of.
    'capture:stalled': (p) => tellRecordingProblem(`Recording stalled: ${text(p.message) ?? ''}`),
    'capture:recovered': (p) => {
      const count = num(p.count) ?? 0;
      void controller.refresh();
      toast(`Recovered ${count} interrupted recording${count === 1 ? '' : 's'}`);
    },
    'rec:intent': (p) => {
      const intent = text(p.intent);
      if (intent === 'discard') set({ recIntent: 'discard' });
      else if (intent === 'restart') {
        set({ recIntent: 'restart' });
        void restartRecording();
      }
    },
    'bubble:summoned': () => writeCam(true),
    'bubble:dismissed': () => writeCam(false),
    'open-clip': (p) => {
      const id = text(p.mediaId);
      if (!id) return;
      // Onboarding covers the clip page: a link to a clip leaves it, as a rail click does.
      if (controller.state.onboarding === 'needed') void leaveOnboardingFor(controller, 'library');
      controller.openClip(id, num(p.atMs));
    },
    'menu:open-settings': () => controller.navigate('settings'),
    'transcribe:started': (p) => {
      const id = text(p.mediaId);
      if (!id) return;
      setFailed(id, null);
      setTranscribing(id, true);
      startWatch(`t:${id}`, () => setTranscribing(id, false), "Transcription didn't finish — try again");
    },
    'transcribe:progress': (p) => {
      const id = text(p.mediaId);
      if (id && controller.state.transcribeActive !== id) set((s) => progressed(s, id));
    },
    'transcribe:done': (p) => {
      const id = text(p.mediaId);
      if (id) {
        setFailed(id, null);
        stopWatch(`t:${id}`);
        setTranscribing(id, false);
      }
      void controller.refresh();
      const segments = num(p.segments) ?? 0;
      if (segments > 0) toast(`Transcript ready (${segments} segments)`);
      else if (text(p.emptyReason) === 'speechButNoTranscript')
        toast("Speech detected, but it couldn't be transcribed — try a stronger model in Settings");
      else toast('No speech detected');
    },
    'transcribe:error': (p) => {
      const id = text(p.mediaId);
      if (id) {
        stopWatch(`t:${id}`);
        setTranscribing(id, false);
      }
      const error = text(p.error) ?? '';
      const reason = /model download/.test(error) ? modelDownloadReason(error) : error;
      // The card and the clip page keep saying so after the toast has gone.
      if (id && p.cancelled !== true) setFailed(id, reason);
      toast(p.cancelled === true ? 'Transcription cancelled' : `Transcription failed: ${reason}`);
    },
    'diarize:started': (p) => {
      const id = text(p.mediaId);
      if (!id) return;
      setDetecting(id, true);
      startWatch(`d:${id}`, () => setDetecting(id, false), "Speaker detection didn't finish — try again");
    },
    'diarize:done': (p) => {
      speakerModelsOfflineTold = false;
      const id = text(p.mediaId);
      if (!id) return;
      stopWatch(`d:${id}`);
      setDetecting(id, false);
    },
    'diarize:error': (p) => {
      const id = text(p.mediaId);
      if (id) {
        stopWatch(`d:${id}`);
        setDetecting(id, false);
      }
      const error = text(p.error) ?? '';
      if (isDownloadUnreachable(error)) {
        if (!speakerModelsOfflineTold) toast(SPEAKER_MODELS_OFFLINE);
        speakerModelsOfflineTold = true;
        return;
      }
      speakerModelsOfflineTold = false;
      toast(`Speaker detection failed: ${/^(model|diarization model) download/.test(error) ? modelDownloadReason(error) : error}`);
    },
    'diarize:model-progress': (p) =>
      toast(`Downloading speaker model… ${num(p.downloadedMb) ?? 0}/${num(p.totalMb) ?? 0} MB`),
    'whisper:model-progress': (p) => {
      if (!onboardingShown()) toast(`Downloading speech model… ${num(p.downloadedMb) ?? 0}/${num(p.totalMb) ?? 0} MB`);
    },
    'whisper:model-ready': () => {
      if (!onboardingShown()) toast('Speech model ready');
    },
    'whisper:model-error': (p) => {
      const reason = modelDownloadReason(text(p.error) ?? '');
      // The speech filter: transcription goes on without it, which the user should know.
      if (text(p.model) === 'vad') toast(`Speech filter: ${reason} Transcribing without it for now, so silent stretches may get stray words.`);
      else if (!onboardingShown()) toast(`Speech model: ${reason}`);
    },
    'enrich:summary-error': (p) => toast(`TL;DR failed: ${text(p.error) ?? ''}`),
    'enrich:tasks-error': (p) => toast(`Task extraction failed: ${text(p.error) ?? ''}`),
    'enrich:engine-fallback': (p) =>
      toast(`${text(p.configured) ?? 'The configured engine'} is no longer installed — using the local model`),
    'title:autogen': (p) => {
      const id = text(p.mediaId);
      const oldTitle = text(p.oldTitle);
      void controller.refresh();
      toast(
        `Renamed to “${text(p.newTitle) ?? ''}”`,
        id && oldTitle !== null
          ? {
              label: 'Undo',
              run: () => {
                void invoke('rename_media', { id, title: oldTitle }).then(
                  () => controller.refresh(),
                  (error) => toast(`Rename failed: ${errorText(error)}`),
                );
              },
            }
          : undefined,
      );
    },
    'share:synced': (p) => {
      const id = text(p.id);
      void controller.refresh();
      toast('Share link is live', id ? { label: 'Copy link', run: () => void controller.copyShareLink(id) } : undefined);
    },
    'share:failed': (p) => {
      const id = text(p.id);
      void controller.refresh();
      toast('Share upload failed', id ? { label: 'Retry', run: () => void controller.share(id) } : undefined);
    },
    'share:resuming': (p) => {
      const count = num(p.count) ?? 0;
      toast(`Resuming ${plural(count, 'share upload')}`);
    },
    'speakers:renamed': () => void controller.refresh(),
    'library:damaged': (p) => set({ databaseDamage: { message: text(p.message) ?? 'The library database is damaged.', copy: text(p.copy) ?? null } }),
  };

  const stops = (Object.entries(handlers) as [EventName, (payload: Payload) => void][]).map(([event, handler]) =>
    listen(event, (payload) => handler(obj(payload))),
  );

  // Damage found in the library database before the page was up.
  void invoke('database_notice')
    .then((reply) => {
      const notice = obj(reply);
      const message = text(notice.damaged);
      if (message) set({ databaseDamage: { message, copy: text(notice.copy) ?? null } });
      const repaired = notice.repaired;
      if (repaired && typeof repaired === 'object') set({ databaseRepaired: repairedMessage(obj(repaired)) });
    })
    .catch(() => {});
  // A library folder that was missing at start (its disk not mounted) is told once the page is up.
  void invoke('library_folder_notice')
    .then((reply) => {
      const notice = obj(reply);
      const missing = text(notice.missing);
      if (missing) {
        toast(`The library folder ${missing} is missing. New items go to ${text(notice.folder) ?? 'the default folder'} until it is back.`);
      }
    })
    .catch(() => {});
  return () => {
    for (const stop of stops) stop();
    for (const timer of watchdogs.values()) clearTimeout(timer);
    watchdogs.clear();
  };
}
