// The five processing stages of the clip, with retry for a failed one and cancel for a
// running transcription.
import { stageViews, type StageId } from '../../clip/pipeline';
import { errorText } from '../../errors';
import type { LibraryController } from '../../library/controller';
import type { ClipDataApi } from './clip_data';

const MARKER_TEXT = {
  done: 'done',
  'on-demand': 'on demand',
  running: 'running',
  failed: 'failed',
  waiting: 'waiting',
} as const;

export function StatusStrip({
  controller,
  mediaId,
  data,
  transcribing,
  queued,
  detecting,
  namedSpeakers,
  onTranscribe,
  onDetect,
}: {
  controller: LibraryController;
  mediaId: string;
  data: ClipDataApi;
  transcribing: boolean;
  queued: boolean;
  detecting: boolean;
  namedSpeakers: number;
  onTranscribe: () => void;
  onDetect: () => void;
}) {
  const stages = stageViews({
    done: data.done,
    transcribing,
    transcriptionQueued: queued,
    detecting,
    enrichingSummary: data.enriching.summary,
    enrichingTasks: data.enriching.tasks,
    failed: data.failed,
    localEngine: data.localEngine,
    namedSpeakers,
  });
  const retry = (id: StageId) => {
    if (id === 'transcribed') onTranscribe();
    else if (id === 'speakers') onDetect();
    else void data.generate(id === 'tasks' ? 'tasks' : 'summary');
  };
  const cancel = () =>
    controller.call('transcription_cancel', { mediaId }).catch((error) => controller.toast(`Cancel failed: ${errorText(error)}`));
  return (
    <ol class="qo-stages" aria-label="Processing">
      {stages.map((stage) => (
        <li key={stage.id} class="qo-stage" data-stage={stage.id} data-marker={stage.marker} title={stage.error ?? undefined}>
          <span class="qo-stage-dot" aria-hidden="true" />
          <span class="qo-stage-label">{stage.label}</span>
          <span class="qo-visually-hidden">{MARKER_TEXT[stage.marker]}</span>
          {stage.id === 'transcribed' && transcribing && (stage.marker === 'running' || queued) && (
            <>
              {data.transcribePct !== null && data.transcribePct > 0 && <span class="qo-muted">{Math.round(data.transcribePct)}%</span>}
              <button type="button" class="qo-link-button" onClick={() => void cancel()}>
                Cancel
              </button>
            </>
          )}
          {stage.marker === 'failed' && (
            <button type="button" class="qo-link-button" onClick={() => retry(stage.id)}>
              Retry {stage.label}
            </button>
          )}
        </li>
      ))}
    </ol>
  );
}
