// The transcription dictionary: words whisper should spell as written, edited as one text.

// Terms are separated by spaces (any white space); empty pieces are no terms.
export function splitTerms(text: string): string[] {
  return text.split(/\s+/).filter((term) => term !== '');
}

export function joinTerms(terms: readonly string[]): string {
  return terms.join(' ');
}

// The back end answers the terms it kept; fewer than entered means some were dropped.
export function dictionarySavedMessage(kept: number, entered: number): string {
  if (kept >= entered) return 'Dictionary saved';
  return `Dictionary saved. Kept ${kept} of ${entered} terms (duplicates and overlong entries dropped).`;
}
