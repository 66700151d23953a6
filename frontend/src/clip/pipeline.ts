// The processing strip of the clip page: what each of the five stages shows, from the back
// end's pipeline status and what this window knows is running or failed.

export const STAGES = ['transcribed', 'speakers', 'summary', 'chapters', 'tasks'] as const;
export type StageId = (typeof STAGES)[number];
export type Marker = 'done' | 'on-demand' | 'running' | 'failed' | 'waiting';

export interface StageView {
  id: StageId;
  label: string;
  marker: Marker;
  error: string | null;
}

export interface PipelineInputs {
  // The stages the back end reported done, ever, while this page was open.
  done: ReadonlySet<StageId>;
  transcribing: boolean;
  // The transcription is announced but waits for the one ahead of it (transcribe_queue).
  transcriptionQueued?: boolean;
  detecting: boolean;
  enrichingSummary: boolean;
  enrichingTasks: boolean;
  failed: Partial<Record<StageId, string>>;
  // Summary, chapters and tasks run on demand with the local model.
  localEngine: boolean;
  namedSpeakers: number;
}

// Adds the stages that `pipeline_status` reports done; a stage once done stays done.
export function mergeDone(previous: ReadonlySet<StageId>, status: unknown): Set<StageId> {
  const next = new Set(previous);
  if (status && typeof status === 'object') {
    for (const id of STAGES) {
      if ((status as Record<string, unknown>)[id] === 'done') next.add(id);
    }
  }
  return next;
}

function running(id: StageId, inputs: PipelineInputs): boolean {
  switch (id) {
    case 'transcribed':
      return inputs.transcribing;
    case 'speakers':
      return inputs.detecting;
    case 'summary':
    case 'chapters':
      return inputs.enrichingSummary;
    case 'tasks':
      return inputs.enrichingTasks;
  }
}

function label(id: StageId, marker: Marker, namedSpeakers: number): string {
  switch (id) {
    case 'transcribed':
      return marker === 'running' ? 'Transcribing…' : 'Transcribed';
    case 'speakers':
      if (marker === 'running') return 'Detecting speakers…';
      return namedSpeakers > 0 ? `Speakers · ${namedSpeakers} named` : 'Speakers';
    case 'summary':
      return 'TL;DR';
    case 'chapters':
      return 'Chapters';
    case 'tasks':
      return 'Tasks';
  }
}

export function stageViews(inputs: PipelineInputs): StageView[] {
  let runningShown = false;
  return STAGES.map((id) => {
    let marker: Marker;
    // The window's own flags win over the stored status: a re-run of a done stage runs.
    if (id === 'transcribed' && inputs.transcribing && inputs.transcriptionQueued) {
      return { id, label: 'Queued to transcribe', marker: 'waiting', error: null };
    } else if (running(id, inputs)) {
      marker = runningShown ? 'waiting' : 'running';
      runningShown = true;
    } else if (inputs.failed[id] !== undefined) {
      marker = 'failed';
    } else if (inputs.done.has(id)) {
      marker = 'done';
    } else if (inputs.localEngine && (id === 'summary' || id === 'chapters' || id === 'tasks')) {
      marker = 'on-demand';
    } else {
      marker = 'waiting';
    }
    return { id, label: label(id, marker, inputs.namedSpeakers), marker, error: inputs.failed[id] ?? null };
  });
}
