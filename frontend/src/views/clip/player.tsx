// The clip's player: the media element with its stored rate, volume and resume position, the
// keys of the player, and the chapters and timed notes as marks on a timeline under it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ResumeWriter } from '../../clip/resume';
import { formatDuration } from '../../format';
import type { MediaItem } from '../../library/types';
import { PLAYBACK_RATES, readRate, readResume, readVolume, writeRate, writeVolume } from '../../storage';
import { typingTarget } from './use_events';

export interface PlayerHandle {
  seek: (ms: number) => void;
  currentMs: () => number;
}

export interface TimelineMark {
  atMs: number;
  label: string;
  kind: 'chapter' | 'note';
}

// Why the media element gave up, in its own words when it has any.
function playbackFailure(error: MediaError | null): string {
  if (error?.message) return error.message;
  switch (error?.code) {
    case 1:
      return 'loading was stopped';
    case 2:
      return 'the file could not be read';
    case 3:
      return 'the file could not be decoded';
    case 4:
      return 'its format is not supported';
    default:
      return 'the player gave no reason';
  }
}

export function Player({
  item,
  src,
  atMs,
  marks,
  handle,
  keysActive,
}: {
  item: MediaItem;
  src: string;
  atMs: number | null;
  marks: readonly TimelineMark[];
  handle: { current: PlayerHandle | null };
  keysActive: boolean;
}) {
  const ref = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [rate, setRate] = useState(readRate);
  const [volume, setVolume] = useState(readVolume);
  const [duration, setDuration] = useState((item.durationMs ?? 0) / 1000);
  useEffect(() => setFailure(null), [item.id]);

  useEffect(() => {
    const player = ref.current;
    if (!player) return;
    handle.current = {
      seek: (ms) => {
        player.currentTime = Math.max(0, ms / 1000);
        void player.play().catch(() => {});
      },
      currentMs: () => player.currentTime * 1000,
    };
    const failed = () => setFailure(playbackFailure(player.error));
    player.playbackRate = readRate();
    player.volume = readVolume();
    const writer = new ResumeWriter(item.id);
    // A page opened at a given time starts there; otherwise where the user left off.
    const start = atMs !== null ? atMs / 1000 : readResume(item.id);
    const loaded = () => {
      if (Number.isFinite(player.duration)) setDuration(player.duration);
      if (start !== null && Number.isFinite(start)) player.currentTime = start;
    };
    const tick = () => {
      if (!player.paused) writer.playing(player.currentTime, player.duration);
    };
    const paused = () => writer.close(player.currentTime, player.duration);
    // Play after the end starts over. The web view's own restart from the end leaves its stream
    // stopped (the time stays at the start and the sound silent): a seek of the page's own
    // starts it again.
    let atEnd = false;
    const ended = () => {
      atEnd = true;
    };
    const played = () => {
      if (!atEnd) return;
      atEnd = false;
      player.currentTime = 0;
    };
    // The window closing ends the page without unmounting it.
    const leaving = () => {
      if (player.readyState > 0) writer.close(player.currentTime, player.duration);
    };
    window.addEventListener('pagehide', leaving);
    player.addEventListener('error', failed);
    player.addEventListener('loadedmetadata', loaded, { once: true });
    player.addEventListener('timeupdate', tick);
    player.addEventListener('pause', paused);
    player.addEventListener('ended', ended);
    player.addEventListener('play', played);
    return () => {
      player.removeEventListener('ended', ended);
      player.removeEventListener('play', played);
      player.removeEventListener('error', failed);
      player.removeEventListener('loadedmetadata', loaded);
      player.removeEventListener('timeupdate', tick);
      player.removeEventListener('pause', paused);
      window.removeEventListener('pagehide', leaving);
      if (player.readyState > 0) writer.close(player.currentTime, player.duration);
      handle.current = null;
    };
  }, [item.id, atMs, failure === null, src]);

  useEffect(() => {
    if (!keysActive) return;
    const onKey = (event: KeyboardEvent) => {
      const player = ref.current;
      if (!player || event.ctrlKey || event.metaKey || event.altKey || typingTarget(event.target)) return;
      if (event.target instanceof HTMLElement && event.target.closest('[role="separator"],button,[role="tab"]') && event.key !== 'm' && event.key !== 'M' && event.key !== 'f' && event.key !== 'F') {
        // Buttons take Space themselves; the seam takes the arrows.
        if (event.key === ' ' || event.key.startsWith('Arrow')) return;
      }
      switch (event.key) {
        case ' ':
          if (player.paused) void player.play().catch(() => {});
          else player.pause();
          break;
        case 'ArrowLeft':
          player.currentTime = Math.max(0, player.currentTime - 5);
          break;
        case 'ArrowRight':
          player.currentTime = Math.min(player.duration || Infinity, player.currentTime + 5);
          break;
        case 'm':
        case 'M':
          player.muted = !player.muted;
          break;
        case 'f':
        case 'F':
          if (document.fullscreenElement) void document.exitFullscreen().catch(() => {});
          else void player.requestFullscreen?.().catch(() => {});
          break;
        default:
          return;
      }
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [keysActive]);

  if (failure !== null) {
    return (
      <p class="qo-inline-error qo-playback-failed" role="alert">
        This file can't be played: {failure}
      </p>
    );
  }
  return (
    <div class="qo-player-wrap">
      {item.kind === 'audio' ? (
        <audio ref={ref} class="qo-player qo-player-audio" controls src={src} />
      ) : (
        <video ref={ref} class="qo-player" controls src={src} />
      )}
      <div class="qo-player-bar">
        <label class="qo-player-setting">
          Speed
          <select
            value={String(rate)}
            onChange={(e) => {
              const next = Number((e.target as HTMLSelectElement).value);
              setRate(next);
              writeRate(next);
              if (ref.current) ref.current.playbackRate = next;
            }}
          >
            {PLAYBACK_RATES.map((r) => (
              <option key={r} value={String(r)}>
                {r}×
              </option>
            ))}
          </select>
        </label>
        <label class="qo-player-setting">
          Volume
          <input
            type="range"
            min={0}
            max={1}
            step={0.05}
            value={volume}
            onInput={(e) => {
              const next = Number((e.target as HTMLInputElement).value);
              setVolume(next);
              writeVolume(next);
              if (ref.current) ref.current.volume = next;
            }}
          />
        </label>
      </div>
      {marks.length > 0 && duration > 0 && (
        <div class="qo-marks" aria-label="Chapters and notes on the timeline">
          {marks.map((mark, i) => (
            <button
              key={`${mark.kind}-${i}`}
              type="button"
              class={`qo-mark qo-mark-${mark.kind}`}
              style={{ left: `${Math.min(100, (mark.atMs / 1000 / duration) * 100)}%` }}
              title={`${formatDuration(mark.atMs / 1000)} ${mark.label}`}
              aria-label={`${mark.kind === 'chapter' ? 'Chapter' : 'Note'} at ${formatDuration(mark.atMs / 1000)}: ${mark.label}`}
              onClick={() => handle.current?.seek(mark.atMs)}
            />
          ))}
        </div>
      )}
    </div>
  );
}
