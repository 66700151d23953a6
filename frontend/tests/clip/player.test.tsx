import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import type { MediaItem } from '../../src/library/types';
import { STALLED_EVENT } from '../../src/media_stall';
import { writeResume } from '../../src/storage';
import { Player, type PlayerHandle } from '../../src/views/clip/player';
import { mountRoot } from '../support/mount_root';

const SRC = 'media://localhost/talk.mp4';

function clip(): MediaItem {
  return {
    id: 'm1', sha256: '', relPath: 'talk.mp4', kind: 'video', mime: 'video/mp4', sizeBytes: 1, durationMs: 60000,
    width: 1280, height: 720, title: 'Talk', source: 'import', thumbPath: 'talk.jpg', sharerName: null,
    sharedFromUrl: null, remotePlayback: false, mediaMissing: false, speakerNamesJson: null, tagIds: [],
    createdAt: '2026-01-01 00:00:00', updatedAt: '2026-01-01 00:00:00',
  };
}

// jsdom's media elements neither load nor play: play is recorded with the source it had, and the
// events the web view would send are sent by hand.
describe('the clip player before and at its first play', () => {
  const root = mountRoot();
  let plays: string[] = [];
  beforeEach(() => {
    localStorage.clear();
    plays = [];
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (this: HTMLMediaElement) {
      plays.push(this.getAttribute('src') ?? '');
      return Promise.resolve();
    });
    vi.spyOn(HTMLMediaElement.prototype, 'canPlayType').mockReturnValue('maybe');
  });
  afterEach(() => vi.restoreAllMocks());

  async function mount(atMs: number | null) {
    const handle: { current: PlayerHandle | null } = { current: null };
    await act(async () => {
      render(<Player item={clip()} src={SRC} atMs={atMs} marks={[]} handle={handle} keysActive />, root());
    });
    const video = root().querySelector('video')!;
    const start = () => root().querySelector<HTMLButtonElement>('.qo-player-start');
    return { handle, video, start };
  }

  // Each way in, and where the first play starts: the source is given only with the press, the
  // start is sought once the metadata is in, and it plays from there.
  const cases: { name: string; atMs: number | null; resume?: number; press: 'button' | 'space' | 'seek'; label: string; at: number }[] = [
    { name: 'a clip never played', atMs: null, press: 'button', label: '▶ Play', at: 0 },
    { name: 'a clip opened by a link at 12 s', atMs: 12000, resume: 30, press: 'space', label: '▶ Play from 0:12', at: 12 },
    { name: 'a clip left off at 30 s', atMs: null, resume: 30, press: 'button', label: '▶ Play from 0:30', at: 30 },
    { name: 'a chapter chosen before playing', atMs: null, resume: 30, press: 'seek', label: '▶ Play from 0:30', at: 42 },
  ];
  it.each(cases)('$name', async ({ atMs, resume, press, label, at }) => {
    if (resume !== undefined) writeResume('m1', resume, 60);
    const { handle, video, start } = await mount(atMs);
    expect(video.getAttribute('src')).toBeNull();
    expect(video.hasAttribute('controls')).toBe(false);
    expect(video.getAttribute('poster')).toContain('talk.jpg');
    expect(start()?.textContent).toBe(label);
    expect(plays).toEqual([]);

    await act(async () => {
      if (press === 'button') start()!.click();
      else if (press === 'space') window.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', bubbles: true }));
      else handle.current!.seek(42000);
    });
    expect(video.getAttribute('src')).toBe(SRC);
    expect(start()).toBeNull();
    expect(video.hasAttribute('controls')).toBe(true);
    // It plays once it stands at its start.
    video.dispatchEvent(new Event('loadedmetadata'));
    expect(video.currentTime).toBe(at);
    expect(plays).toEqual([]);
    video.dispatchEvent(new Event('seeked'));
    expect(plays).toEqual([SRC]);
    // Rendering again never gives the element its source anew (which would reload it).
    const sources = new MutationObserver(() => {});
    sources.observe(video, { attributeFilter: ['src'] });
    await act(async () => {
      render(<Player item={clip()} src={SRC} atMs={atMs} marks={[]} handle={handle} keysActive={false} />, root());
    });
    expect(sources.takeRecords()).toEqual([]);
    sources.disconnect();
    expect(plays).toEqual([SRC]);
  });

  it('moves the start with the arrows before the first play', async () => {
    const { start } = await mount(12000);
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' }));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight' }));
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' }));
    });
    expect(start()?.textContent).toBe('▶ Play from 0:17');
    expect(plays).toEqual([]);
  });

  // Why it stopped stays where the player was, in words: an element that gave up, and one that
  // the page's watch could not start again after it stood still (see media_stall).
  it.each([
    { name: 'a file it could not read', send: 'error', error: { code: 2, message: '' }, says: 'the file could not be read' },
    { name: 'playback that stood still', send: STALLED_EVENT, error: null, says: 'it stopped at 0:03 and did not start again' },
  ])('$name is told in the player', async ({ send, error, says }) => {
    const { video, start } = await mount(null);
    await act(async () => start()!.click());
    Object.defineProperty(video, 'currentTime', { get: () => 3.2, configurable: true });
    Object.defineProperty(video, 'error', { get: () => error, configurable: true });
    await act(async () => {
      video.dispatchEvent(new Event(send));
    });
    expect(root().querySelector('video')).toBeNull();
    expect(root().querySelector('[role="alert"]')?.textContent).toBe(`This file can't be played: ${says}`);
  });
});
