import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { useStore } from '../../src/library/store';
import { ClipPage } from '../../src/views/clip/clip_page';
import { FakeBackEnd, settle } from '../library/fake_back_end';
import { mountRoot } from '../support/mount_root';

function View({ controller }: { controller: LibraryController }) {
  const state = useStore(controller.store);
  return <ClipPage item={controller.item(state.detailId ?? '')} atMs={null} state={state} controller={controller} />;
}

const HOSTILE = '<img src=x onerror="window.__hostile=1">';

// The commands the clip page reads, answered as the real back end answers them.
function clipBackEnd(segments: unknown[], names: Record<string, string> = {}) {
  const back = new FakeBackEnd(1, () => ({ title: 'Standup', kind: 'audio', relPath: 'standup.wav' }));
  const transcript = () => ({
    id: 't1',
    mediaId: 'm001',
    lang: 'en',
    text: 'x',
    segmentsJson: JSON.stringify(segments),
    model: 'tiny',
    speakerNamesJson: JSON.stringify(names),
  });
  const annotations: unknown[] = [];
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_transcript: () => (segments.length === 0 ? null : transcript()),
    had_prior_diarization: () => false,
    media_has_audio: () => true,
    whisper_models_status: () => [{ id: 'tiny', label: 'Tiny', downloaded: true, active: true }],
    whisper_default_language: () => 'auto',
    get_engine_config: () => ({ engine: 'local' }),
    transcription_in_flight: () => false,
    pipeline_status: () => ({ transcribed: 'done', speakers: 'pending', summary: 'pending', chapters: 'pending', tasks: 'pending' }),
    list_annotations: () => annotations,
    list_notes: () => [],
    get_notes: () => [],
    rename_speaker: (args) => {
      names[String(args.speaker)] = String(args.name);
      return transcript();
    },
    generate_enrichment: () => null,
  };
  for (const [cmd, answer] of Object.entries(answers)) back.handlers.set(cmd, answer);
  return { back, annotations };
}

describe('the clip page', () => {
  const root = mountRoot();

  async function show(back: FakeBackEnd) {
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    await act(async () => {
      await controller.refresh();
      controller.openClip('m001');
      render(<View controller={controller} />, root());
      await settle(30);
    });
    return controller;
  }
  const speakerLabels = () => [...root().querySelectorAll('.qo-speaker-name')].map((b) => b.textContent);
  const button = (name: RegExp) => [...root().querySelectorAll('button')].find((b) => name.test(b.textContent ?? ''));

  it('labels two speakers, and renames one through the back end', async () => {
    const { back } = clipBackEnd([
      { startMs: 0, endMs: 1000, text: 'Morning all', speaker: 0 },
      { startMs: 1000, endMs: 2000, text: 'Hi', speaker: 1 },
      { startMs: 2000, endMs: 3000, text: 'Let us start', speaker: 0 },
    ]);
    await show(back);
    expect(speakerLabels()).toEqual(['Speaker 1', 'Speaker 2', 'Speaker 1']);
    await act(async () => {
      (root().querySelector('.qo-speaker-name') as HTMLButtonElement).click();
      await settle(5);
    });
    const input = root().querySelector<HTMLInputElement>('input[aria-label="Speaker name"]')!;
    await act(async () => {
      input.value = '  Ada ';
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      input.form!.requestSubmit();
      await settle(30);
    });
    expect(back.calls.find((c) => c.cmd === 'rename_speaker')?.args).toEqual({ mediaId: 'm001', speaker: 0, name: 'Ada' });
    expect(speakerLabels()).toEqual(['Ada', 'Speaker 2', 'Ada']);
  });

  it('shows no speaker labels when every segment has the same speaker', async () => {
    const { back } = clipBackEnd([
      { startMs: 0, endMs: 1000, text: 'one', speaker: 3 },
      { startMs: 1000, endMs: 2000, text: 'two', speaker: 3 },
    ]);
    await show(back);
    expect(root().querySelectorAll('.qo-segment')).toHaveLength(2);
    expect(speakerLabels()).toEqual([]);
  });

  it('renders transcript text and speaker names as text, never as markup', async () => {
    const { back } = clipBackEnd(
      [
        { startMs: 0, endMs: 1000, text: HOSTILE, speaker: 0 },
        { startMs: 1000, endMs: 2000, text: 'fine', speaker: 1 },
      ],
      { '1': HOSTILE },
    );
    await show(back);
    expect(root().querySelector('img[src="x"]')).toBeNull();
    expect(root().textContent).toContain(HOSTILE);
  });

  it('asks before regenerating the TL;DR and then generates only the summary', async () => {
    const { back, annotations } = clipBackEnd([{ startMs: 0, endMs: 1000, text: 'words', speaker: null }]);
    annotations.push({ id: 's1', mediaId: 'm001', kind: 'summary', contentJson: '{"text":"Old brief"}', model: null, createdAt: 'a', updatedAt: 'a' });
    const controller = await show(back);
    expect(root().textContent).toContain('Old brief');
    await act(async () => {
      button(/^Regenerate TL;DR$/)!.click();
      await settle(5);
    });
    expect(controller.state.confirm?.title).toBe('Regenerate TL;DR and chapters?');
    expect(back.calls.some((c) => c.cmd === 'generate_enrichment')).toBe(false);
    await act(async () => {
      await controller.confirmAction();
      await settle(10);
    });
    expect(back.calls.find((c) => c.cmd === 'generate_enrichment')?.args).toEqual({ mediaId: 'm001', only: 'summary' });
    expect(button(/^Generating…$/)).toBeTruthy();
  });

  // Reopened later, with no event to say it: the stored reason decides the words.
  it.each([
    ['speechButNoTranscript', "Speech was detected, but this model couldn't transcribe it."],
    ['silence', 'Transcribed — no speech detected'],
  ])('says why a stored empty transcript is empty (%s)', async (reason, words) => {
    const { back } = clipBackEnd([]);
    back.handlers.set('get_transcript', () => ({
      id: 't1', mediaId: 'm001', lang: 'en', text: '', segmentsJson: '[]', model: 'tiny', speakerNamesJson: null, emptyReason: reason,
    }));
    await show(back);
    expect(root().textContent).toContain(words);
  });

  it('reloads the transcript when its transcription is done', async () => {
    const segments: unknown[] = [];
    const { back } = clipBackEnd(segments);
    await show(back);
    expect(root().textContent).toContain('Not transcribed');
    segments.push({ startMs: 0, endMs: 1000, text: 'fresh words' });
    await act(async () => {
      (window as unknown as { __qoDispatchEvent: (n: string, p: unknown) => void }).__qoDispatchEvent('transcribe:done', {
        mediaId: 'm001',
        segments: 1,
        emptyReason: null,
      });
      await settle(30);
    });
    expect(root().textContent).toContain('fresh words');
  });
});
