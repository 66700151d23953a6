// Sharing the clip: what the share page will carry, the link and its state, and the actions on
// it (share, copy, stop, free up disk space, retry an interrupted upload).
import { useEffect, useRef, useState } from 'preact/hooks';
import type { LibraryController } from '../../library/controller';
import type { AppState } from '../../library/state';
import type { MediaItem } from '../../library/types';
import type { ClipDataApi } from './clip_data';
import { useEvents } from './use_events';

// How long "Changes synced" stays after a refresh of the share.
export const SYNCED_NOTE_MS = 2500;

export function ShareTab({
  controller,
  state,
  item,
  data,
  hasDevtools,
}: {
  controller: LibraryController;
  state: AppState;
  item: MediaItem;
  data: ClipDataApi;
  hasDevtools: boolean;
}) {
  const share = state.shares[item.id];
  const [pct, setPct] = useState<number | null>(null);
  const [sync, setSync] = useState<'syncing' | 'synced' | null>(null);
  const [busy, setBusy] = useState(false);
  const syncedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (syncedTimer.current) clearTimeout(syncedTimer.current);
  }, []);
  useEvents({
    'share:progress': (p) => {
      if (p.id !== item.id || typeof p.sent !== 'number' || typeof p.total !== 'number' || p.total <= 0) return;
      setPct(Math.min(100, Math.round((p.sent / p.total) * 100)));
    },
    'share:refreshing': (p) => {
      if (Array.isArray(p.ids) && p.ids.includes(item.id)) setSync('syncing');
    },
    'share:refreshed': () => {
      setSync((s) => {
        if (s !== 'syncing') return s;
        if (syncedTimer.current) clearTimeout(syncedTimer.current);
        syncedTimer.current = setTimeout(() => setSync(null), SYNCED_NOTE_MS);
        return 'synced';
      });
    },
    'share:refresh-failed': (p) => {
      setSync(null);
      if (typeof p.error === 'string') controller.toast(`Couldn't sync the share: ${p.error}`);
    },
  });

  const summary = data.annotations.some((a) => a.kind === 'summary');
  const chapters = data.annotations.some((a) => a.kind === 'chapters');
  const tasks = data.annotations.some((a) => a.kind === 'tasks');
  const transcribed = (data.transcript?.segments.length ?? 0) > 0;
  const sections: [string, boolean, string][] = [
    ['Metadata', true, ''],
    ['TL;DR', summary, 'No TL;DR generated for this recording yet'],
    ['Chapters', chapters, 'No chapters generated for this recording yet'],
    ['Tasks', tasks, 'No tasks extracted from this recording yet'],
    // A transcription that kept no text still ran, and one not read yet is not missing.
    [
      'Transcript',
      transcribed,
      data.transcript
        ? 'The transcription kept no text'
        : data.transcriptLoaded
          ? "This recording hasn't been transcribed yet"
          : 'Reading the transcript…',
    ],
    ['DevTools', hasDevtools, 'No DevTools capture on this recording'],
  ];
  const url = share?.pageUrl ?? share?.url ?? null;
  const shareState = share?.state ?? null;
  const act = (work: () => Promise<unknown>) => {
    setBusy(true);
    void work().finally(() => setBusy(false));
  };
  const offload = () => act(() => controller.offload(item.id));

  return (
    <div class="qo-share-tab">
      <h3 class="qo-side-heading">The share page carries</h3>
      <ul class="qo-share-sections">
        {sections.map(([name, present, missing]) => (
          <li key={name} data-present={present ? 'yes' : 'no'}>
            <span class="qo-share-check" aria-hidden="true">
              {present ? '✓' : '–'}
            </span>
            <span>{name}</span>
            {!present && <span class="qo-muted"> — {missing}</span>}
          </li>
        ))}
      </ul>
      {!share ? (
        <button type="button" class="qo-button qo-button-primary" disabled={busy} onClick={() => act(() => controller.share(item.id))}>
          Share
        </button>
      ) : (
        <div class="qo-share-state" data-state={shareState ?? ''}>
          {shareState === 'uploading' && (
            <p>
              Uploading… {pct ?? 0}% — link copied, live when it lands
              <span class="qo-progress" style={{ ['--qo-pct' as string]: `${pct ?? 0}%` }} />
            </p>
          )}
          {shareState === 'interrupted' && <p class="qo-inline-error">Upload interrupted — the link works, but the video isn’t there yet.</p>}
          {share.takedownError && (
            <p class="qo-inline-error">
              Expired, but still public: it couldn’t be taken down ({share.takedownError}). Trying again.
            </p>
          )}
          {(shareState === 'synced' || shareState === 'remote-only') && (
            <>
              <p>Ready to share. The link is live.</p>
              {!share.expiresAt && <p class="qo-muted">Kept until you stop sharing.</p>}
            </>
          )}
          {sync === 'syncing' && <p class="qo-muted">Syncing changes…</p>}
          {sync === 'synced' && <p class="qo-muted">Changes synced. Reloading the link shows them.</p>}
          {url && (
            <div class="qo-share-link">
              <input type="text" readOnly value={url} aria-label="Share link" onFocus={(e) => (e.target as HTMLInputElement).select()} />
              <button type="button" class="qo-button qo-button-small" onClick={() => void controller.copy(url, 'Link copied')}>
                Copy link
              </button>
            </div>
          )}
          <div class="qo-modal-actions">
            {shareState === 'interrupted' && (
              <button type="button" class="qo-button" disabled={busy} onClick={() => act(() => controller.share(item.id))}>
                Retry upload
              </button>
            )}
            {shareState === 'synced' && !item.remotePlayback && (
              <button type="button" class="qo-button" disabled={busy} onClick={offload}>
                Free up disk space
              </button>
            )}
            <button type="button" class="qo-button qo-button-danger" disabled={busy} onClick={() => controller.stopSharing(item.id)}>
              Stop sharing
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
