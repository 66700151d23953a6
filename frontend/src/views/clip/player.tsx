// The clip's player: the media element with its stored rate, volume and resume position, the
// keys of the player, and the chapters and timed notes as marks on a timeline under it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ResumeWriter } from '../../clip/resume';
import { formatDuration, mediaUrl } from '../../format';
import { STALLED_EVENT } from '../../media_stall';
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

// The media element gets its source only when play is first pressed, and plays as soon as it
// stands at its start: the desktop web view's pipeline counts its start on the sound server's
// clock from the moment it is made, so a pipeline that sat paused waiting for the first press
// started that much late (the picture held back for the silence to play out). Until then the
// page shows the clip's thumbnail and where it will start. A fresh element per clip (the caller
// keys the player by clip).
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
  // A page opened at a given time starts there; otherwise where the user left off.
  const [startAt, setStartAt] = useState(() => (atMs !== null ? atMs / 1000 : readResume(item.id)));
  const [loaded, setLoaded] = useState(false);
  const startRef = useRef(startAt);
  startRef.current = startAt;
  const loadedRef = useRef(false);

  // The first play: the source now; once the metadata is in, the start is sought and it plays.
  const begin = () => {
    const player = ref.current;
    if (!player || loadedRef.current) return;
    loadedRef.current = true;
    setLoaded(true);
    // A new source resets the rate to the default one.
    const rate = player.playbackRate;
    player.src = src;
    player.playbackRate = rate;
  };

  useEffect(() => {
    const player = ref.current;
    if (!player) return;
    handle.current = {
      seek: (ms) => {
        const at = Math.max(0, ms / 1000);
        if (!loadedRef.current) {
          startRef.current = at;
          setStartAt(at);
          begin();
          return;
        }
        player.currentTime = at;
        void player.play().catch(() => {});
      },
      currentMs: () => (loadedRef.current ? player.currentTime : (startRef.current ?? 0)) * 1000,
    };
    const failed = () => setFailure(playbackFailure(player.error));
    // The page's watch could not start it again (see media_stall).
    const stalled = () => setFailure(`it stopped at ${formatDuration(player.currentTime)} and did not start again`);
    // Asking what the element can play readies the web view's media framework now, not at the
    // first press.
    player.canPlayType(item.kind === 'audio' ? 'audio/mp4' : 'video/mp4');
    player.playbackRate = readRate();
    player.volume = readVolume();
    const writer = new ResumeWriter(item.id);
    const metadata = () => {
      if (Number.isFinite(player.duration)) setDuration(player.duration);
      // Played once it stands there: a seek while the pipeline is starting to play can leave it
      // stuck at that time.
      const start = startRef.current;
      player.addEventListener('seeked', () => void player.play().catch(() => {}), { once: true });
      player.currentTime = start !== null && Number.isFinite(start) ? start : 0;
    };
    const tick = () => {
      if (!player.paused) writer.playing(player.currentTime, player.duration);
    };
    const paused = () => writer.close(player.currentTime, player.duration);
    // The window closing ends the page without unmounting it.
    const leaving = () => {
      if (player.readyState > 0) writer.close(player.currentTime, player.duration);
    };
    window.addEventListener('pagehide', leaving);
    player.addEventListener('error', failed);
    player.addEventListener(STALLED_EVENT, stalled);
    player.addEventListener('loadedmetadata', metadata, { once: true });
    player.addEventListener('timeupdate', tick);
    player.addEventListener('pause', paused);
    return () => {
      player.removeEventListener('error', failed);
      player.removeEventListener(STALLED_EVENT, stalled);
      player.removeEventListener('loadedmetadata', metadata);
      player.removeEventListener('timeupdate', tick);
      player.removeEventListener('pause', paused);
      window.removeEventListener('pagehide', leaving);
      if (player.readyState > 0) writer.close(player.currentTime, player.duration);
      handle.current = null;
      // The page's pipeline ends with the page, not whenever the element is collected.
      if (loadedRef.current) {
        player.removeAttribute('src');
        player.load();
      }
    };
  }, [item.id, failure === null, src]);

  useEffect(() => {
    if (!keysActive) return;
    const onKey = (event: KeyboardEvent) => {
      const player = ref.current;
      if (!player || event.ctrlKey || event.metaKey || event.altKey || typingTarget(event.target)) return;
      if (event.target instanceof HTMLElement && event.target.closest('[role="separator"],button,[role="tab"]') && event.key !== 'm' && event.key !== 'M' && event.key !== 'f' && event.key !== 'F') {
        // Buttons take Space themselves; the seam takes the arrows.
        if (event.key === ' ' || event.key.startsWith('Arrow')) return;
      }
      // Before the first play the arrows move where it will start.
      const move = (by: number) => {
        if (loadedRef.current) {
          player.currentTime = Math.min(player.duration || Infinity, Math.max(0, player.currentTime + by));
          return;
        }
        const end = (item.durationMs ?? 0) / 1000 || Infinity;
        startRef.current = Math.min(end, Math.max(0, (startRef.current ?? 0) + by));
        setStartAt(startRef.current);
      };
      switch (event.key) {
        case ' ':
          if (!loadedRef.current) begin();
          else if (player.paused) void player.play().catch(() => {});
          else player.pause();
          break;
        case 'ArrowLeft':
          move(-5);
          break;
        case 'ArrowRight':
          move(5);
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
      <div class="qo-player-stage">
        {item.kind === 'audio' ? (
          <audio ref={ref} class="qo-player qo-player-audio" controls={loaded} />
        ) : (
          <video
            ref={ref}
            class="qo-player"
            controls={loaded}
            poster={!loaded && item.thumbPath ? mediaUrl(item.thumbPath) : undefined}
            // Sized as the clip before its source is given, so the page does not jump when it is.
            style={!loaded && item.width && item.height ? { aspectRatio: `${item.width} / ${item.height}` } : undefined}
          />
        )}
        {!loaded && (
          <button type="button" class="qo-player-start" onClick={begin}>
            ▶ Play{startAt !== null && startAt > 0 ? ` from ${formatDuration(startAt)}` : ''}
          </button>
        )}
      </div>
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
