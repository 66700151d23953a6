import { describe, expect, it } from 'vitest';
import { mergeDone, stageViews, type PipelineInputs, type StageId } from '../../src/clip/pipeline';

function inputs(patch: Partial<PipelineInputs> = {}): PipelineInputs {
  return {
    done: new Set<StageId>(),
    transcribing: false,
    detecting: false,
    enrichingSummary: false,
    enrichingTasks: false,
    failed: {},
    localEngine: false,
    namedSpeakers: 0,
    ...patch,
  };
}

const markers = (i: PipelineInputs) => stageViews(i).map((s) => s.marker);

describe('the processing strip', () => {
  it('lists the five stages in order with their labels', () => {
    expect(stageViews(inputs()).map((s) => s.label)).toEqual(['Transcribed', 'Speakers', 'TL;DR', 'Chapters', 'Tasks']);
  });

  it('shows only the first running stage as running, later ones as waiting', () => {
    const views = stageViews(inputs({ done: new Set(['transcribed']), detecting: true, enrichingSummary: true }));
    expect(views.map((s) => s.marker)).toEqual(['done', 'running', 'waiting', 'waiting', 'waiting']);
    expect(views[1].label).toBe('Detecting speakers…');
  });

  it('lets the window flags win over a stored done', () => {
    const views = stageViews(inputs({ done: new Set(['transcribed', 'speakers']), transcribing: true }));
    expect(views[0]).toMatchObject({ marker: 'running', label: 'Transcribing…' });
  });

  it('shows a transcription that waits its turn as queued, not running', () => {
    const views = stageViews(inputs({ transcribing: true, transcriptionQueued: true }));
    expect(views[0]).toMatchObject({ marker: 'waiting', label: 'Queued to transcribe' });
    expect(views.map((s) => s.marker)).not.toContain('running');
  });

  it.each<[string, Partial<PipelineInputs>, string[]]>([
    ['the local engine leaves the AI stages on demand', { localEngine: true, done: new Set(['transcribed']) }, ['done', 'waiting', 'on-demand', 'on-demand', 'on-demand']],
    ['another engine leaves them waiting', { done: new Set(['transcribed']) }, ['done', 'waiting', 'waiting', 'waiting', 'waiting']],
    ['a failure shows as failed', { localEngine: true, failed: { tasks: 'engine down' }, done: new Set(['summary', 'chapters']) }, ['waiting', 'waiting', 'done', 'done', 'failed']],
  ])('%s', (_name, patch, expected) => {
    expect(markers(inputs(patch))).toEqual(expected);
  });

  it('names the speakers count once some are named', () => {
    expect(stageViews(inputs({ done: new Set(['speakers']), namedSpeakers: 2 }))[1].label).toBe('Speakers · 2 named');
  });

  it('keeps a stage done once the back end said so', () => {
    const first = mergeDone(new Set(), { transcribed: 'done', speakers: 'pending', summary: 'done' });
    const later = mergeDone(first, { transcribed: 'pending', summary: 'pending', tasks: 'done' });
    expect([...later].sort()).toEqual(['summary', 'tasks', 'transcribed']);
    expect([...mergeDone(later, null)].length).toBe(3);
  });
});
