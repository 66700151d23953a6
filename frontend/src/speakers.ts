// Speaker names and colours shared by the transcript, the summaries and the voice list.

export const SPEAKER_COLORS = [
  '#6e9ec4',
  '#c58a76',
  '#7fae8b',
  '#c0a05e',
  '#a58cc0',
  '#5fa5a5',
  '#c07f9c',
  '#8f9bb3',
] as const;

// Unnamed speakers are counted from 0 in the data and from 1 on screen.
export function speakerLabel(index: number): string {
  return `Speaker ${index + 1}`;
}

// Generated texts say "Speaker N"; where speaker N - 1 has a saved name, show the name.
export function replaceSpeakerNumbers(text: string, nameOf: (index: number) => string | null | undefined): string {
  return text.replace(/\bSpeaker (\d+)\b/g, (whole, digits: string) => {
    const name = nameOf(Number(digits) - 1);
    return name ? name : whole;
  });
}

export function normalizeSpeakerName(name: string): string {
  return name.trim().toLowerCase();
}

// djb2 over UTF-16 code units, wrapping like a signed 32-bit integer.
export function djb2(text: string): number {
  let hash = 5381;
  for (let i = 0; i < text.length; i++) {
    hash = (Math.imul(hash, 33) + text.charCodeAt(i)) | 0;
  }
  return hash;
}

// `savedColors` maps voice names to the colour the user picked; names match after
// trimming and lower-casing on both sides.
export function speakerColor(name: string, savedColors: Readonly<Record<string, string | null | undefined>> = {}): string {
  const key = normalizeSpeakerName(name);
  for (const [savedName, color] of Object.entries(savedColors)) {
    if (color && normalizeSpeakerName(savedName) === key) return color;
  }
  return SPEAKER_COLORS[Math.abs(djb2(key) % SPEAKER_COLORS.length)];
}

export function unnamedSpeakerColor(index: number): string {
  const n = SPEAKER_COLORS.length;
  return SPEAKER_COLORS[((index % n) + n) % n];
}
