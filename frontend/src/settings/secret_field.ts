// API keys, tokens and secret keys stay in the desktop keyring. A reply carries a marker in
// their place (any non-empty text means "set"); the form shows only "set" or "not set" and
// sends a secret only when the user typed a new one. Sending the marker back keeps the stored
// secret; sending the empty text removes it.

export interface SecretField {
  // What the back end answered: its marker when a secret is stored, else "".
  marker: string;
  // A new secret typed on this visit; null while nothing was typed.
  typed: string | null;
  // The user asked to forget the stored secret.
  cleared: boolean;
}

export function secretFromReply(value: unknown): SecretField {
  return { marker: typeof value === 'string' ? value : '', typed: null, cleared: false };
}

export function secretIsSet(field: SecretField): boolean {
  if (field.typed !== null && field.typed.trim() !== '') return true;
  return !field.cleared && field.marker !== '';
}

export function secretLabel(field: SecretField): 'set' | 'not set' {
  return secretIsSet(field) ? 'set' : 'not set';
}

// Typing nothing (or only spaces) is not a new secret: erasing a half-typed key keeps the stored one.
export function typeSecret(field: SecretField, text: string): SecretField {
  return { ...field, typed: text.trim() === '' ? null : text, cleared: false };
}

export function clearSecret(field: SecretField): SecretField {
  return { ...field, typed: null, cleared: true };
}

// The value a save sends in the secret's place.
export function secretToSend(field: SecretField): string {
  if (field.typed !== null) return field.typed;
  if (field.cleared) return '';
  return field.marker;
}
