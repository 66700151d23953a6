import { describe, expect, it } from 'vitest';
import { replaceSpeakerNumbers, SPEAKER_COLORS, speakerColor, speakerLabel, unnamedSpeakerColor } from '../src/speakers';

describe('speaker labels', () => {
  it.each([
    [0, 'Speaker 1'],
    [1, 'Speaker 2'],
    [11, 'Speaker 12'],
  ])('unnamed speaker %s is %s', (index, label) => {
    expect(speakerLabel(index)).toBe(label);
  });
});

describe('replaceSpeakerNumbers', () => {
  const names = ['Ana', null, 'Bo'];
  const nameOf = (i: number) => names[i];
  it.each([
    ['Speaker 1 agreed with Speaker 3.', 'Ana agreed with Bo.'],
    ['Speaker 2 has no saved name', 'Speaker 2 has no saved name'],
    ['Speaker 4 is out of range', 'Speaker 4 is out of range'],
    ['Speaker 0 never existed', 'Speaker 0 never existed'],
    ['Speaker 10 is not Speaker 1', 'Speaker 10 is not Ana'],
    ['Speakers 1 and TheSpeaker 1 stay', 'Speakers 1 and TheSpeaker 1 stay'],
    ['Speaker 1x is not a number', 'Speaker 1x is not a number'],
    ['speaker 1 in lower case stays', 'speaker 1 in lower case stays'],
    ['(Speaker 3): fine', '(Bo): fine'],
  ])('%j', (text, expected) => {
    expect(replaceSpeakerNumbers(text, nameOf)).toBe(expected);
  });
});

describe('speakerColor', () => {
  // Expected colours worked out by hand: djb2 in signed 32-bit arithmetic, mod 8, made non-negative.
  it.each([
    ['a', '#c07f9c'],
    ['alice', '#c0a05e'],
    ['bob', '#6e9ec4'],
    ['maria garcía', '#7fae8b'],
    ['jonathan', '#6e9ec4'],
    ['zoë', '#c58a76'],
    // The hash is negative here with remainder -3: the colour is at index 3, not 5.
    ['dr. emmett brown', '#c0a05e'],
  ])('hashes %j to %s', (name, color) => {
    expect(speakerColor(name)).toBe(color);
  });

  it('ignores surrounding spaces and capitals', () => {
    expect(speakerColor('  Dr. Emmett BROWN ')).toBe(speakerColor('dr. emmett brown'));
    expect(speakerColor(' Alice')).toBe('#c0a05e');
  });

  it('prefers the colour saved for the voice, matching names loosely on both sides', () => {
    const saved = { ' Alice ': '#123456', bob: null };
    expect(speakerColor('ALICE', saved)).toBe('#123456');
    expect(speakerColor('bob', saved)).toBe('#6e9ec4');
    expect(speakerColor('carol', saved)).toBe(speakerColor('carol'));
  });

  it('gives unnamed speakers the colour at their index modulo 8', () => {
    expect([0, 1, 7, 8, 9, 15].map(unnamedSpeakerColor)).toEqual([
      SPEAKER_COLORS[0],
      SPEAKER_COLORS[1],
      SPEAKER_COLORS[7],
      SPEAKER_COLORS[0],
      SPEAKER_COLORS[1],
      SPEAKER_COLORS[7],
    ]);
    expect(SPEAKER_COLORS).toEqual(['#6e9ec4', '#c58a76', '#7fae8b', '#c0a05e', '#a58cc0', '#5fa5a5', '#c07f9c', '#8f9bb3']);
  });
});
