// The open clip: its player. The full clip page (transcript, notes, sharing) builds on this.
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatAbsoluteDate, formatDuration, mediaUrl, parseStoredTimestamp } from '../../format';
import { errorText } from '../../errors';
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

// A link imported without its video: what it is, where to watch it, and the download that makes
// it a local item.
function LinkOnlyCard({ item, controller }: { item: MediaItem; controller: LibraryController }) {
  const [busy, setBusy] = useState(false);
  const link = item.sharedFromUrl ?? '';
  const upgrade = () => {
    setBusy(true);
    controller
      .call('upgrade_url_to_full', { mediaId: item.id })
      .then(
        () => {
          controller.toast("Video downloaded. It's ready to play.");
          void controller.refresh();
        },
        (error) => controller.toast(`Upgrade failed: ${errorText(error)}`),
      )
      .finally(() => {
        setBusy(false);
        void controller.reloadUrlImports();
      });
    void controller.reloadUrlImports();
  };
  return (
    <div class="qo-link-card">
      <p class="qo-link-card-title">{itemTitle(item)}</p>
      <p class="qo-muted">
        {typeof item.durationMs === 'number' ? `${formatDuration(item.durationMs / 1000)} · ` : ''}transcript only
      </p>
      <div class="qo-modal-actions">
        <button type="button" class="qo-button" disabled={link === ''} onClick={() => void controller.call('open_external', { url: link }).catch(() => {})}>
          Watch at source
        </button>
        <button type="button" class="qo-button qo-button-primary" disabled={busy} onClick={upgrade}>
          Upgrade to Full (download video)
        </button>
      </div>
      <p class="qo-muted">
        For your own reference. The video stays at its source; its transcript, chapters and tasks live in your library.
      </p>
    </div>
  );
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
      {item.source === 'url-light' ? (
        <LinkOnlyCard item={item} controller={controller} />
      ) : item.mediaMissing ? (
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
