// Back-end errors arrive as plain text; a few are recognised by their words.

export const SPEAKER_DETECTION_RUNNING = 'Speaker detection is already running for this recording';

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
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

// In the popover these send the user to the screen-recording permission screen.
export function isPermissionError(error: unknown): boolean {
  return /permission|declined|tcc|screen recording/i.test(errorText(error));
}

// A share asked for before sharing is set up: the onboarding's sharing step comes first.
export function isSharingNotConfigured(error: unknown): boolean {
  return errorText(error).includes('Sharing not configured');
}
