// What the clip page knows about its item, loaded once it opens and kept current by the
// back end's events: transcript, pipeline status, annotations, notes, engine and models.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { GenerationWait, readAnnotations, type Annotation } from '../../clip/brief';
import { mergeDone, type StageId } from '../../clip/pipeline';
import { readTranscript, type TranscriptRecord } from '../../clip/transcript';
import { errorText } from '../../errors';
import type { ArgsOf, ArgsParam, InvokeName, ReplyOf } from '../../ipc';
import type { LibraryController } from '../../library/controller';
import { startTranscribing } from '../../library/transcribe_queue';
import { useEvents } from './use_events';

export interface WhisperModel {
  id: string;
  label: string;
  downloaded: boolean;
  active: boolean;
}

export interface RecordingNote {
  id: string;
  offsetMs: number;
  text: string;
  source: string;
}

export type EnrichKind = 'summary' | 'tasks';

export interface ClipData {
  transcript: TranscriptRecord | null;
  transcriptLoaded: boolean;
  priorDiarization: boolean;
  hasAudio: boolean | null;
  lastEmptyReason: string | null;
  models: WhisperModel[];
  // The model transcription uses when none is chosen is on this machine.
  activeModelReady: boolean;
  defaultLanguage: string;
  done: ReadonlySet<StageId>;
  failed: Partial<Record<StageId, string>>;
  enriching: Record<EnrichKind, boolean>;
  localEngine: boolean;
  annotations: Annotation[];
  notes: Annotation[];
  recordingNotes: RecordingNote[];
  transcribePct: number | null;
}

export interface ClipDataApi extends ClipData {
  reloadTranscript: () => Promise<void>;
  reloadAnnotations: () => Promise<void>;
  reloadNotes: () => Promise<void>;
  reloadStatus: () => Promise<void>;
  generate: (only: EnrichKind | null) => Promise<void>;
  setFailed: (stage: StageId, error: string | null) => void;
}

function initial(): ClipData {
  return {
    transcript: null,
    transcriptLoaded: false,
    priorDiarization: false,
    hasAudio: null,
    lastEmptyReason: null,
    models: [],
    activeModelReady: false,
    defaultLanguage: 'auto',
    done: new Set(),
    failed: {},
    enriching: { summary: false, tasks: false },
    localEngine: false,
    annotations: [],
    notes: [],
    recordingNotes: [],
    transcribePct: null,
  };
}

function readModels(value: unknown): WhisperModel[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((m) => {
    if (!m || typeof m !== 'object') return [];
    const r = m as Record<string, unknown>;
    if (typeof r.id !== 'string') return [];
    return [{ id: r.id, label: typeof r.label === 'string' ? r.label : r.id, downloaded: r.downloaded === true, active: r.active === true }];
  });
}

function readRecordingNotes(value: unknown): RecordingNote[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((n) => {
    if (!n || typeof n !== 'object') return [];
    const r = n as Record<string, unknown>;
    if (typeof r.id !== 'string' || typeof r.text !== 'string') return [];
    return [{ id: r.id, text: r.text, offsetMs: typeof r.offsetMs === 'number' ? r.offsetMs : 0, source: String(r.source ?? '') }];
  });
}

export function useClipData(controller: LibraryController, mediaId: string): ClipDataApi {
  // A transcription that failed before the page opened is shown as failed from the start.
  const [data, setData] = useState<ClipData>(() => {
    const failedBefore = controller.state.transcribeFailed[mediaId];
    return failedBefore === undefined ? initial() : { ...initial(), failed: { transcribed: failedBefore } };
  });
  const live = useRef(mediaId);
  live.current = mediaId;
  const patch = (id: string, next: Partial<ClipData> | ((d: ClipData) => Partial<ClipData>)) => {
    if (live.current !== id) return;
    setData((d) => ({ ...d, ...(typeof next === 'function' ? next(d) : next) }));
  };
  // Background reads keep the last state when they fail.
  // The command is inferred from its name, so its arguments and its reply are checked.
  const quiet = <C extends InvokeName>(cmd: C, args: ArgsOf<C>, apply: (v: ReplyOf<C>) => Partial<ClipData>) =>
    controller.call<C>(cmd, ...([args] as unknown as ArgsParam<C>)).then(
      (v) => patch(mediaId, apply(v)),
      () => {},
    );

  const api = useMemo(() => {
    const id = mediaId;
    const reloadTranscript = async () => {
      await Promise.all([
        quiet('get_transcript', { mediaId: id }, (row) => ({ transcript: readTranscript(row), transcriptLoaded: true })),
        quiet('had_prior_diarization', { mediaId: id }, (v) => ({ priorDiarization: v === true })),
      ]);
    };
    const reloadAnnotations = () =>
      quiet('list_annotations', { mediaId: id, kind: null }, (list) => ({
        annotations: readAnnotations(list).filter((a) => a.kind !== 'note'),
      }));
    const reloadNotes = async () => {
      await Promise.all([
        quiet('list_notes', { mediaId: id }, (list) => ({ notes: readAnnotations(list) })),
        quiet('get_notes', { mediaId: id }, (list) => ({ recordingNotes: readRecordingNotes(list) })),
      ]);
    };
    const reloadStatus = () =>
      controller.call('pipeline_status', { mediaId: id }).then(
        (status) => patch(id, (d) => ({ done: mergeDone(d.done, status) })),
        () => {},
      );
    return { reloadTranscript, reloadAnnotations, reloadNotes, reloadStatus };
  }, [controller, mediaId]);

  const reloadModels = () =>
    Promise.all([
      quiet('whisper_models_status', {}, (v) => ({ models: readModels(v) })),
      quiet('whisper_model_status', {}, (v: { state?: unknown } | null) => ({ activeModelReady: v?.state === 'ready' })),
    ]);

  const waits = useRef<Record<EnrichKind, GenerationWait> | null>(null);
  if (waits.current === null) {
    const make = (kind: EnrichKind) =>
      new GenerationWait(
        () =>
          controller
            .call('list_annotations', { mediaId: live.current, kind: kind === 'summary' ? 'summary' : 'tasks' })
            .then(readAnnotations),
        () => {
          setData((d) => ({ ...d, enriching: { ...d.enriching, [kind]: false } }));
          void api.reloadAnnotations();
          void api.reloadStatus();
        },
      );
    waits.current = { summary: make('summary'), tasks: make('tasks') };
  }

  useEffect(() => {
    setData(initial());
    const id = mediaId;
    void api.reloadTranscript();
    void api.reloadAnnotations();
    void api.reloadNotes();
    void api.reloadStatus();
    void quiet('media_has_audio', { mediaId: id }, (v) => ({ hasAudio: typeof v === 'boolean' ? v : null }));
    void reloadModels();
    void quiet('whisper_default_language', {}, (v) => ({ defaultLanguage: typeof v === 'string' && v !== '' ? v : 'auto' }));
    void quiet('get_engine_config', {}, (c: Record<string, unknown> | null) => ({ localEngine: !c || c.engine === 'local' }));
    void quiet('transcription_in_flight', { mediaId: id }, (v) => {
      if (v === true) controller.store.set((s) => startTranscribing(s, id));
      return {};
    });
    return () => {
      waits.current?.summary.stop();
      waits.current?.tasks.stop();
    };
  }, [mediaId]);

  const mine = (p: Record<string, unknown>) => p.mediaId === mediaId;
  const startWait = (kind: EnrichKind) =>
    setData((d) => {
      if (!waits.current![kind].active) waits.current![kind].start(d.annotations.filter((a) => (kind === 'summary' ? a.kind !== 'tasks' : a.kind === 'tasks')));
      const failed = { ...d.failed };
      if (kind === 'summary') {
        delete failed.summary;
        delete failed.chapters;
      } else delete failed.tasks;
      return { ...d, failed, enriching: { ...d.enriching, [kind]: true } };
    });
  const endWait = (kind: EnrichKind, error: string | null) => {
    waits.current![kind].stop();
    setData((d) => {
      const failed = { ...d.failed };
      if (error !== null) {
        if (kind === 'summary') {
          failed.summary = error;
          failed.chapters = error;
        } else failed.tasks = error;
      }
      return { ...d, failed, enriching: { ...d.enriching, [kind]: false } };
    });
    void api.reloadAnnotations();
    void api.reloadStatus();
  };

  useEvents({
    'transcribe:started': (p) => mine(p) && patch(mediaId, (d) => ({ transcribePct: 0, failed: { ...d.failed, transcribed: undefined } })),
    'transcribe:progress': (p) => mine(p) && typeof p.pct === 'number' && patch(mediaId, { transcribePct: p.pct }),
    'transcribe:done': (p) => {
      if (!mine(p)) return;
      patch(mediaId, { transcribePct: null, lastEmptyReason: typeof p.emptyReason === 'string' ? p.emptyReason : null });
      void api.reloadTranscript();
      void api.reloadStatus();
    },
    'transcribe:error': (p) => {
      if (!mine(p)) return;
      const cancelled = p.cancelled === true;
      patch(mediaId, (d) => ({ transcribePct: null, failed: cancelled ? d.failed : { ...d.failed, transcribed: String(p.error ?? 'failed') } }));
    },
    'diarize:started': (p) => mine(p) && patch(mediaId, (d) => ({ failed: { ...d.failed, speakers: undefined } })),
    'diarize:done': (p) => {
      if (!mine(p)) return;
      void api.reloadTranscript();
      void api.reloadStatus();
    },
    'diarize:error': (p) => mine(p) && patch(mediaId, (d) => ({ failed: { ...d.failed, speakers: String(p.error ?? 'failed') } })),
    'speakers:renamed': () => void api.reloadTranscript(),
    'enrich:summary-started': (p) => mine(p) && startWait('summary'),
    'enrich:tasks-started': (p) => mine(p) && startWait('tasks'),
    'enrich:summary-done': (p) => mine(p) && endWait('summary', null),
    'enrich:tasks-done': (p) => mine(p) && endWait('tasks', null),
    'enrich:summary-error': (p) => mine(p) && endWait('summary', String(p.error ?? 'failed')),
    'enrich:tasks-error': (p) => mine(p) && endWait('tasks', String(p.error ?? 'failed')),
    'whisper:model-ready': () => void reloadModels(),
    'library:changed': (p) => {
      if (p.reason === 'note') void api.reloadNotes();
      if (p.reason === 'summary') void api.reloadAnnotations();
    },
  });

  const generate = async (only: EnrichKind | null) => {
    const kinds: EnrichKind[] = only === null ? ['summary', 'tasks'] : [only];
    kinds.forEach(startWait);
    try {
      await controller.call('generate_enrichment', only === null ? { mediaId } : { mediaId, only });
    } catch (error) {
      kinds.forEach((k) => endWait(k, errorText(error)));
      controller.toast(`Generation failed: ${errorText(error)}`);
    }
  };
  const setFailed = (stage: StageId, error: string | null) =>
    setData((d) => {
      const failed = { ...d.failed };
      if (error === null) delete failed[stage];
      else failed[stage] = error;
      return { ...d, failed };
    });

  return { ...data, ...api, generate, setFailed };
}
