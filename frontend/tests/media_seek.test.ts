import { describe, expect, it, vi } from 'vitest';
import { installSeekAfterEndFix } from '../src/media_seek';

// jsdom's media elements do not play; the events the browser would send are sent by hand.
function video() {
  const element = document.createElement('video');
  document.body.appendChild(element);
  let time = 0;
  Object.defineProperty(element, 'currentTime', { get: () => time, set: (value: number) => (time = value), configurable: true });
  const load = vi.fn();
  element.load = load;
  return { element, load };
}

describe('seeking after the end', () => {
  it('reloads an ended element and seeks again once its metadata is back, keeping the rate', () => {
    const uninstall = installSeekAfterEndFix(document);
    const { element, load } = video();
    element.playbackRate = 4;
    element.dispatchEvent(new Event('ended'));
    element.currentTime = 17;
    element.dispatchEvent(new Event('seeking'));
    expect(load).toHaveBeenCalledTimes(1);
    element.playbackRate = 1; // what load() does
    element.currentTime = 0;
    element.dispatchEvent(new Event('loadedmetadata'));
    expect(element.currentTime).toBe(17);
    expect(element.playbackRate).toBe(4);
    // The seek that follows is an ordinary one.
    element.dispatchEvent(new Event('seeking'));
    expect(load).toHaveBeenCalledTimes(1);
    uninstall();
  });

  it('starts again the play that the reload cancelled, and only that', () => {
    const uninstall = installSeekAfterEndFix(document);
    for (const playing of [true, false]) {
      const { element } = video();
      Object.defineProperty(element, 'paused', { get: () => !playing, configurable: true });
      const play = vi.fn(() => Promise.resolve());
      element.play = play;
      element.dispatchEvent(new Event('ended'));
      // Play after the end: the element seeks to the start itself.
      element.currentTime = 0;
      element.dispatchEvent(new Event('seeking'));
      expect(play).not.toHaveBeenCalled();
      element.dispatchEvent(new Event('loadedmetadata'));
      expect(element.currentTime).toBe(0);
      expect(play).toHaveBeenCalledTimes(playing ? 1 : 0);
    }
    uninstall();
  });

  it('leaves seeks alone before the end, after playing again, and once uninstalled', () => {
    const uninstall = installSeekAfterEndFix(document);
    const { element, load } = video();
    element.dispatchEvent(new Event('seeking'));
    element.dispatchEvent(new Event('ended'));
    element.dispatchEvent(new Event('play'));
    element.dispatchEvent(new Event('seeking'));
    expect(load).not.toHaveBeenCalled();
    uninstall();
    element.dispatchEvent(new Event('ended'));
    element.dispatchEvent(new Event('seeking'));
    expect(load).not.toHaveBeenCalled();
  });
});
