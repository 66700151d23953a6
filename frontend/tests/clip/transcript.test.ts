import { describe, expect, it } from 'vitest';
import {
  colorOfSpeaker,
  emptyReason,
  groupBySpeaker,
  readTranscript,
  searchSegments,
  speakerName,
} from '../../src/clip/transcript';
import { SPEAKER_COLORS, speakerColor } from '../../src/speakers';

function row(segments: unknown[], names: Record<string, string> | null = null) {
  return {
    id: 't1',
    mediaId: 'm1',
    lang: 'en',
    text: 'whole',
    segmentsJson: JSON.stringify(segments),
    model: 'tiny',
    speakerNamesJson: names ? JSON.stringify(names) : null,
  };
}

describe('reading a transcript', () => {
  it('keeps segments with text and their speakers, and the non-blank names', () => {
    const t = readTranscript(
      row(
        [
          { startMs: 0, endMs: 900, text: ' Hello ', speaker: 0 },
          { startMs: 900, endMs: 1000, text: '   ' },
          { startMs: 1000, endMs: 2000, text: 'there' },
        ],
        { '0': ' Ada ', '1': '  ' },
      ),
    )!;
    expect(t.segments).toEqual([
      { startMs: 0, endMs: 900, text: 'Hello', speaker: 0 },
      { startMs: 1000, endMs: 2000, text: 'there', speaker: null },
    ]);
    expect(t.names).toEqual({ '0': 'Ada' });
  });

  it('reads unreadable stored JSON as no segments, and no row as none', () => {
    expect(readTranscript({ id: 't', segmentsJson: '{not json', speakerNamesJson: '[1]' })).toMatchObject({ segments: [], names: {} });
    expect(readTranscript(null)).toBeNull();
  });
});

describe('speakers in the transcript', () => {
  const segments = (speakers: (number | null)[]) =>
    speakers.map((speaker, i) => ({ startMs: i * 1000, endMs: i * 1000 + 900, text: `line ${i}`, speaker }));

  it('groups consecutive segments of one speaker', () => {
    const runs = groupBySpeaker(segments([0, 0, 1, 0]));
    expect(runs.map((r) => [r.speaker, r.segments.map((s) => s.index)])).toEqual([
      [0, [0, 1]],
      [1, [2]],
      [0, [3]],
    ]);
  });

  it.each([
    ['all the same speaker', [2, 2, 2]],
    ['no speakers at all', [null, null]],
    ['one speaker and unlabelled lines', [0, null, 0]],
  ])('shows no speaker labels with %s', (_name, speakers) => {
    const runs = groupBySpeaker(segments(speakers as (number | null)[]));
    expect(runs).toHaveLength(1);
    expect(runs[0].speaker).toBeNull();
  });

  it('names unnamed speakers from 1 and colours them by index, named ones by name', () => {
    expect(speakerName({}, 0)).toBe('Speaker 1');
    expect(speakerName({ '2': 'Grace' }, 2)).toBe('Grace');
    expect(colorOfSpeaker({}, 9, {})).toBe(SPEAKER_COLORS[1]);
    expect(colorOfSpeaker({ '0': 'Grace' }, 0, {})).toBe(speakerColor('grace'));
    expect(colorOfSpeaker({ '0': 'Grace' }, 0, { ' GRACE ': '#123456' })).toBe('#123456');
  });
});

describe('searching the transcript', () => {
  const s = [
    { startMs: 0, endMs: 1, text: 'The Budget is due', speaker: null },
    { startMs: 1, endMs: 2, text: 'no match here', speaker: null },
    { startMs: 2, endMs: 3, text: 'budget again', speaker: null },
  ];
  it('finds matches case-insensitively and nothing for a blank query', () => {
    expect(searchSegments(s, ' budget ')).toEqual([0, 2]);
    expect(searchSegments(s, '   ')).toEqual([]);
  });
});

describe('why a transcript is empty', () => {
  const empty = readTranscript(row([]));
  const full = readTranscript(row([{ startMs: 0, endMs: 1, text: 'hi' }]));
  it.each([
    [{ hasAudio: false, transcriptRow: null, modelInstalled: true, lastEmptyReason: null }, 'no-audio'],
    [{ hasAudio: true, transcriptRow: null, modelInstalled: false, lastEmptyReason: null }, 'no-model'],
    [{ hasAudio: true, transcriptRow: null, modelInstalled: true, lastEmptyReason: null }, 'not-transcribed'],
    [{ hasAudio: true, transcriptRow: empty, modelInstalled: true, lastEmptyReason: 'speechButNoTranscript' }, 'speech-but-no-transcript'],
    [{ hasAudio: null, transcriptRow: empty, modelInstalled: true, lastEmptyReason: null }, 'no-speech'],
    [{ hasAudio: true, transcriptRow: { ...empty!, emptyReason: 'speechButNoTranscript' }, modelInstalled: true, lastEmptyReason: null }, 'speech-but-no-transcript'],
    [{ hasAudio: true, transcriptRow: { ...empty!, emptyReason: 'silence' }, modelInstalled: true, lastEmptyReason: null }, 'no-speech'],
    [{ hasAudio: true, transcriptRow: full, modelInstalled: false, lastEmptyReason: null }, null],
  ])('%o → %s', (input, expected) => {
    expect(emptyReason(input)).toBe(expected);
  });
});
