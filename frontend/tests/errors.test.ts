import { describe, expect, it } from 'vitest';
import { errorText, isAlreadyDetecting, isAlreadyExists, isCountdownCancelled, isPermissionError } from '../src/errors';

describe('recognised errors', () => {
  it.each([
    // text, countdown cancelled, already detecting, already exists, permission
    ['countdown cancelled', true, false, false, false],
    ['capture failed: countdown cancelled by user', true, false, false, false],
    ['Countdown Cancelled', false, false, false, false],
    ['diarization already detecting for this media', false, true, false, false],
    ['a voice named "Ana" already exists', false, false, true, false],
    ['Screen Recording permission is missing', false, false, false, true],
    ['the user declined access', false, false, false, true],
    ['TCC refused the request', false, false, false, true],
    ['screen recording is not allowed', false, false, false, true],
    ['ffmpeg exited with status 1', false, false, false, false],
    // The screen's permission screen cannot help a microphone or a camera.
    ['Microphone permission needed: the sound server has no input source to record', false, false, false, false],
    ['Camera permission needed: no camera can be opened', false, false, false, false],
  ])('%j', (text, cancelled, detecting, exists, permission) => {
    expect(isCountdownCancelled(text)).toBe(cancelled);
    expect(isAlreadyDetecting(text)).toBe(detecting);
    expect(isAlreadyExists(text)).toBe(exists);
    expect(isPermissionError(text)).toBe(permission);
  });

  it('reads the text of strings, errors and other values', () => {
    expect(errorText('plain')).toBe('plain');
    expect(errorText(new Error('thrown'))).toBe('thrown');
    expect(errorText(42)).toBe('42');
    expect(isCountdownCancelled(new Error('countdown cancelled'))).toBe(true);
  });
});
