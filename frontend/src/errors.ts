// Back-end errors arrive as plain text; a few are recognised by their words.

export const SPEAKER_DETECTION_RUNNING = 'Speaker detection is already running for this recording';

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// An error shown on its own line (not after a "…: " context) reads as a sentence.
export function errorSentence(error: unknown): string {
  const text = errorText(error);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// The user cancelled the countdown: the attempt to record ends quietly.
export function isCountdownCancelled(error: unknown): boolean {
  return errorText(error).includes('countdown cancelled');
}

export function isAlreadyDetecting(error: unknown): boolean {
  return errorText(error).includes('already detecting');
}

export function isAlreadyExists(error: unknown): boolean {
  return errorText(error).includes('already exists');
}

// In the popover these send the user to the screen-recording permission screen. A microphone or
// camera that cannot be used also says "permission", but the screen's settings cannot help it.
export function isPermissionError(error: unknown): boolean {
  const text = errorText(error);
  return /permission|declined|tcc|screen recording/i.test(text) && !/microphone|camera/i.test(text);
}

// A share asked for before sharing is set up: the onboarding's sharing step comes first.
// The answer a call gets when the application ends before replying (as it does after a repair).
export function isQuitting(error: unknown): boolean {
  return /the (application|app) is quitting/.test(errorText(error));
}

export function isSharingNotConfigured(error: unknown): boolean {
  return errorText(error).includes('Sharing not configured');
}
