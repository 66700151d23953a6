// The open clip: its player. The full clip page (transcript, notes, sharing) builds on this.
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatAbsoluteDate, mediaUrl, parseStoredTimestamp } from '../../format';
import type { LibraryController } from '../../library/controller';
import { itemTitle, type MediaItem } from '../../library/types';
import { readRate, readResume, readVolume, writeResume } from '../../storage';
import { Icon } from './icons';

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

export function ClipStage({ item, atMs, controller }: { item: MediaItem | undefined; atMs: number | null; controller: LibraryController }) {
  const ref = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const [failure, setFailure] = useState<string | null>(null);
  useEffect(() => setFailure(null), [item?.id]);
  useEffect(() => {
    const player = ref.current;
    if (!player || !item) return;
    const failed = () => setFailure(playbackFailure(player.error));
    player.addEventListener('error', failed);
    player.playbackRate = readRate();
    player.volume = readVolume();
    const start = atMs !== null ? atMs / 1000 : readResume(item.id);
    const seek = () => {
      if (start !== null && Number.isFinite(start)) player.currentTime = start;
    };
    player.addEventListener('loadedmetadata', seek, { once: true });
    const remember = () => writeResume(item.id, player.currentTime, player.duration);
    player.addEventListener('pause', remember);
    return () => {
      player.removeEventListener('error', failed);
      player.removeEventListener('loadedmetadata', seek);
      player.removeEventListener('pause', remember);
      if (!player.paused) remember();
    };
  }, [item?.id, atMs, failure === null]);
  if (!item) {
    return (
      <section class="qo-clip">
        <button type="button" class="qo-button" onClick={() => controller.closeClip()}>
          <Icon name="back" size={16} /> Library
        </button>
        <p class="qo-muted">This recording is no longer in the library.</p>
      </section>
    );
  }
  const src = item.remotePlayback && item.sharedFromUrl ? item.sharedFromUrl : mediaUrl(item.relPath);
  return (
    <section class="qo-clip" aria-label={itemTitle(item)}>
      <div class="qo-clip-head">
        <button type="button" class="qo-button" onClick={() => controller.closeClip()}>
          <Icon name="back" size={16} /> Library
        </button>
        <div>
          <h2 class="qo-clip-title">{itemTitle(item)}</h2>
          <p class="qo-muted">{formatAbsoluteDate(parseStoredTimestamp(item.createdAt))}</p>
        </div>
      </div>
      {item.mediaMissing ? (
        <p class="qo-inline-error">The file of this recording is missing from the library folder.</p>
      ) : failure !== null ? (
        <p class="qo-inline-error qo-playback-failed" role="alert">
          This file can't be played: {failure}
        </p>
      ) : item.kind === 'audio' ? (
        <audio ref={ref} class="qo-player qo-player-audio" controls src={src} />
      ) : (
        <video ref={ref} class="qo-player" controls src={src} />
      )}
    </section>
  );
}
