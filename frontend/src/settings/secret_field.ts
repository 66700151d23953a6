// API keys, tokens and secret keys stay in the desktop keyring. A reply carries a marker in
// their place (any non-empty text means "set"); the form shows only "set" or "not set" and
// sends a secret only when the user typed a new one. Sending the marker back keeps the stored
// secret; sending the empty text removes it. When the keyring could not be read the reply
// carries KEYRING_UNREADABLE instead: the form says so rather than "not set" (a secret may well
// be stored), and sending it back keeps whatever is stored.

export const KEYRING_UNREADABLE = '(the keyring could not be read)';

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

// The keyring could not be read for it, and the user has neither typed nor removed one.
export function secretUnreadable(field: SecretField): boolean {
  return field.marker === KEYRING_UNREADABLE && field.typed === null && !field.cleared;
}

export function secretLabel(field: SecretField): 'set' | 'not set' | 'keyring could not be read' {
  if (secretUnreadable(field)) return 'keyring could not be read';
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
