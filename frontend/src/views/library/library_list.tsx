// The list of the Library, Shared and Trash views, its cards and the card menu.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { allAvailable, NOT_AVAILABLE } from '../../available';
import { formatAbsoluteDate, formatDuration, formatRelative, mediaUrl, parseStoredTimestamp } from '../../format';
import { transcriptText, type LibraryController } from '../../library/controller';
import { transcriptionPhase } from '../../library/transcribe_queue';
import { filtersActive } from '../../library/filters';
import { loadMoreLabel } from '../../library/paging';
import type { AppState } from '../../library/state';
import { formatBytes, itemTitle, sourceLabel, speakerNames, type MediaItem, type SearchHit } from '../../library/types';
import { speakerColor } from '../../speakers';
import { Icon, type IconName } from './icons';

function kindIcon(item: MediaItem): IconName {
  if (item.kind === 'audio') return 'audio';
  if (item.source === 'camera' || item.source === 'camera-recovered') return 'camera';
  if (item.source === 'url' || item.source === 'url-light') return 'link';
  if (item.kind === 'video') return 'screen';
  return 'file';
}

function RenameField({ item, controller }: { item: MediaItem; controller: LibraryController }) {
  const ref = useRef<HTMLInputElement>(null);
  const [value, setValue] = useState(item.title ?? '');
  const done = useRef(false);
  useLayoutEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const commit = () => {
    if (done.current) return;
    done.current = true;
    void controller.rename(item.id, value);
  };
  return (
    <input
      ref={ref}
      class="qo-rename"
      aria-label="Title"
      value={value}
      onInput={(e) => setValue((e.target as HTMLInputElement).value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          commit();
        } else if (e.key === 'Escape') {
          // The window's Esc handling ends the renaming.
          done.current = true;
        }
      }}
    />
  );
}

function Card({
  item,
  state,
  controller,
  hit,
}: {
  item: MediaItem;
  state: AppState;
  controller: LibraryController;
  hit?: SearchHit;
}) {
  const [thumbFailed, setThumbFailed] = useState(false);
  const created = parseStoredTimestamp(item.createdAt);
  const renaming = state.renamingId === item.id;
  const phase = transcriptionPhase(state, item.id);
  const busy =
    phase === 'running' ? 'Transcribing…' : phase === 'queued' ? 'Queued to transcribe' : state.detecting[item.id] ? 'Finding speakers…' : null;
  const openMenu = (x: number, y: number) => controller.store.set({ menu: { id: item.id, x, y } });
  const shared = state.shares[item.id] !== undefined;
  const stillPublic = state.shares[item.id]?.takedownError;
  const notes = state.noteCounts[item.id] ?? 0;
  return (
    <li
      class="qo-card"
      data-id={item.id}
      onContextMenu={(e) => {
        e.preventDefault();
        openMenu(e.clientX, e.clientY);
      }}
    >
      <button
        type="button"
        class="qo-card-thumb"
        aria-label={`Open ${itemTitle(item)}`}
        onClick={() => controller.openClip(item.id, hit?.startMs ?? null)}
      >
        {item.thumbPath && !thumbFailed ? (
          <img src={mediaUrl(item.thumbPath)} alt="" loading="lazy" onError={() => setThumbFailed(true)} />
        ) : (
          <span class="qo-card-glyph">
            <Icon name={kindIcon(item)} size={28} />
          </span>
        )}
        {item.durationMs !== null && <span class="qo-card-duration">{formatDuration(item.durationMs / 1000)}</span>}
        {item.mediaMissing && <span class="qo-card-flag">File missing</span>}
      </button>
      <div class="qo-card-body">
        {renaming ? (
          <RenameField item={item} controller={controller} />
        ) : (
          <h3 class="qo-card-title" title={itemTitle(item)} onDblClick={() => controller.store.set({ renamingId: item.id })}>
            {itemTitle(item)}
          </h3>
        )}
        <div class="qo-card-meta">
          <time dateTime={Number.isNaN(created.getTime()) ? undefined : created.toISOString()} title={formatAbsoluteDate(created)}>
            {formatRelative(created)}
          </time>
          {shared && !stillPublic && <span class="qo-chip">Shared</span>}
          {stillPublic && (
            <span class="qo-chip qo-chip-warning" title={`Expired, but couldn’t be taken down: ${stillPublic}. Trying again.`}>
              Expired · still public
            </span>
          )}
          {notes > 0 && <span class="qo-chip">{notes === 1 ? '1 note' : `${notes} notes`}</span>}
          {busy && <span class="qo-chip qo-chip-busy">{busy}</span>}
          {!busy && state.transcribeFailed[item.id] !== undefined && (
            <span class="qo-chip qo-chip-failed" title={state.transcribeFailed[item.id]}>
              Transcription failed
            </span>
          )}
        </div>
        {hit?.snippet && <p class="qo-card-snippet">{hit.snippet}</p>}
        <button
          type="button"
          class="qo-icon-button qo-card-more"
          aria-label={`More actions for ${itemTitle(item)}`}
          aria-haspopup="menu"
          onClick={(e) => {
            const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
            openMenu(box.right, box.bottom);
          }}
        >
          <Icon name="more" />
        </button>
      </div>
    </li>
  );
}

// `needs`: the commands the action calls; without them the item is disabled and says so.
function MenuItem({
  label,
  onSelect,
  danger = false,
  needs = [],
}: {
  label: string;
  onSelect: () => void;
  danger?: boolean;
  needs?: string[];
}) {
  const available = allAvailable(...needs);
  return (
    <li role="none">
      <button
        type="button"
        role="menuitem"
        class={danger ? 'is-danger' : ''}
        disabled={!available}
        title={available ? undefined : NOT_AVAILABLE}
        onClick={onSelect}
      >
        {label}
        {!available && <span class="qo-unavailable">{NOT_AVAILABLE}</span>}
      </button>
    </li>
  );
}

export function CardMenu({ state, controller }: { state: AppState; controller: LibraryController }) {
  const menu = state.menu;
  const ref = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    if (!menu || !ref.current) return;
    const box = ref.current.getBoundingClientRect();
    const left = Math.max(8, Math.min(menu.x - box.width, window.innerWidth - box.width - 8));
    const top = Math.max(8, Math.min(menu.y, window.innerHeight - box.height - 8));
    setPlace({ left, top });
    ref.current.querySelector<HTMLButtonElement>('[role="menuitem"]')?.focus();
  }, [menu?.id, menu?.x, menu?.y]);
  // "Copy transcript" is offered once the item is known to have one.
  const [transcribed, setTranscribed] = useState<{ id: string; has: boolean } | null>(null);
  useEffect(() => {
    if (!menu) return;
    let live = true;
    const id = menu.id;
    controller.call('get_transcript', { mediaId: id }).then(
      (reply) => live && setTranscribed({ id, has: transcriptText(reply) !== '' }),
      () => live && setTranscribed({ id, has: false }),
    );
    return () => {
      live = false;
    };
  }, [menu?.id, controller]);
  useEffect(() => {
    if (!menu) return;
    const away = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) controller.store.set({ menu: null });
    };
    document.addEventListener('mousedown', away);
    return () => document.removeEventListener('mousedown', away);
  }, [menu, controller]);
  if (!menu) return null;
  const item = controller.item(menu.id);
  if (!item) return null;
  const close = () => controller.store.set({ menu: null });
  const act = (run: () => unknown) => () => {
    close();
    void run();
  };
  const created = parseStoredTimestamp(item.createdAt);
  const updated = parseStoredTimestamp(item.updatedAt);
  const modified = Math.abs(updated.getTime() - created.getTime()) > 60_000;
  const tags = state.tags.filter((tag) => item.tagIds.includes(tag.id));
  const speakers = speakerNames(item);
  const share = state.shares[item.id];
  const inTrash = state.nav === 'trash';
  return (
    <div
      ref={ref}
      class="qo-menu"
      style={place ? { left: `${place.left}px`, top: `${place.top}px` } : { visibility: 'hidden' }}
      onKeyDown={(e) => {
        if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
        e.preventDefault();
        const buttons = [...(ref.current?.querySelectorAll<HTMLButtonElement>('[role="menuitem"]') ?? [])];
        const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
        const next = e.key === 'ArrowDown' ? (at + 1) % buttons.length : (at - 1 + buttons.length) % buttons.length;
        buttons[next]?.focus();
      }}
    >
      <div class="qo-menu-info">
        <strong class="qo-menu-title">{itemTitle(item)}</strong>
        <span>
          {formatAbsoluteDate(created)}
          {item.durationMs !== null && ` · ${formatDuration(item.durationMs / 1000)}`}
        </span>
        {modified && <span>Modified {formatAbsoluteDate(updated)}</span>}
        <span>
          {formatBytes(item.sizeBytes)} · {sourceLabel(item)}
        </span>
        {tags.length > 0 && (
          <span class="qo-menu-tags">
            {tags.map((tag) => (
              <span key={tag.id} class="qo-tag">
                <span class="qo-tag-dot" style={{ background: tag.color }} />
                {tag.name}
              </span>
            ))}
          </span>
        )}
        {speakers.length > 0 && (
          <span class="qo-menu-tags">
            {speakers.map((name) => (
              <span key={name} class="qo-tag">
                <span class="qo-tag-dot" style={{ background: speakerColor(name, state.voiceColors) }} />
                {name}
              </span>
            ))}
          </span>
        )}
      </div>
      <ul role="menu" aria-label={`Actions for ${itemTitle(item)}`}>
        {inTrash ? (
          <>
            <MenuItem label="Restore" needs={['restore_media']} onSelect={act(() => controller.restore(item.id))} />
            <MenuItem label="Delete forever…" danger needs={['delete_media_forever']} onSelect={act(() => controller.deleteForever(item.id))} />
          </>
        ) : (
          <>
            <MenuItem label="Rename" onSelect={act(() => controller.store.set({ renamingId: item.id }))} />
            <MenuItem label="Show in folder" needs={['reveal_media']} onSelect={act(() => controller.reveal(item.id))} />
            {state.devtoolsIds.includes(item.id) && (
              <MenuItem label="Export DevTools log" needs={['export_devtools_log']} onSelect={act(() => controller.exportDevtoolsLog(item.id))} />
            )}
            <MenuItem label="Copy ID" onSelect={act(() => controller.copyId(item.id))} />
            {transcribed?.id === item.id && transcribed.has && (
              <MenuItem label="Copy transcript" needs={['get_transcript']} onSelect={act(() => controller.copyTranscript(item.id))} />
            )}
            <MenuItem label="Copy content as Markdown" needs={['list_annotations']} onSelect={act(() => controller.copyContent(item.id))} />
            <MenuItem label="Tags…" onSelect={act(() => controller.store.set({ tagPickerFor: item.id }))} />
            {share ? (
              <>
                <MenuItem label="Copy share link" onSelect={act(() => controller.copyShareLink(item.id))} />
                {share.state === 'synced' && !item.remotePlayback && (
                  <MenuItem label="Free up disk space" needs={['offload_media']} onSelect={act(() => controller.offload(item.id))} />
                )}
                <MenuItem label="Stop sharing…" needs={['revoke_share']} onSelect={act(() => controller.stopSharing(item.id))} />
              </>
            ) : (
              <MenuItem label="Share" needs={['share_media']} onSelect={act(() => controller.share(item.id))} />
            )}
            {item.remotePlayback && (
              <MenuItem label="Keep a local copy" needs={['fetch_shared_bytes']} onSelect={act(() => controller.keepLocal(item.id))} />
            )}
            <MenuItem label="Move to trash…" danger needs={['trash_media']} onSelect={act(() => controller.trash(item.id))} />
          </>
        )}
      </ul>
    </div>
  );
}

// In place of the library while app.db is damaged: what happened, and the repair; after the
// repair, what it recovered until dismissed.
function DamagedLibrary({ state, controller }: { state: AppState; controller: LibraryController }) {
  const damage = state.databaseDamage;
  if (!damage) {
    if (!state.databaseRepaired) return null;
    return (
      <div class="qo-banner qo-banner-problem" role="status">
        <span class="qo-banner-text">{state.databaseRepaired}</span>
        <span class="qo-banner-actions">
          <button type="button" class="qo-button" onClick={() => controller.dismissRepaired()}>
            Dismiss
          </button>
        </span>
      </div>
    );
  }
  return (
    <div class="qo-banner qo-banner-live" role="alert">
      <span class="qo-banner-text">
        {damage.message}
        {state.repairing && ' Repairing… quorvane starts again on the rebuilt library when it is done.'}
      </span>
      <span class="qo-banner-actions">
        <button
          type="button"
          class="qo-button qo-button-primary"
          disabled={state.repairing}
          onClick={() => void controller.repairDatabase()}
        >
          {state.repairing ? 'Repairing…' : 'Repair library'}
        </button>
      </span>
    </div>
  );
}

function EmptyState({ state, onImport }: { state: AppState; onImport: () => void }) {
  if (state.databaseDamage) {
    return (
      <div class="qo-empty">
        <Icon name="screen" size={36} />
        <h2>The library can't be read</h2>
        <p>Its database is damaged; repair it above. Your media files stay where they are.</p>
      </div>
    );
  }
  if (state.libraryError && state.nav !== 'trash') {
    return (
      <div class="qo-empty">
        <Icon name="screen" size={36} />
        <h2>The library can't be read</h2>
        <p>{state.libraryError}</p>
      </div>
    );
  }
  if (state.nav === 'trash') {
    return (
      <div class="qo-empty">
        <Icon name="trash" size={36} />
        <h2>The trash is empty</h2>
        <p>Recordings you move to the trash wait here until you delete them for good.</p>
      </div>
    );
  }
  if (state.query.trim() !== '' || filtersActive(state.filters)) {
    return (
      <div class="qo-empty">
        <Icon name="search" size={36} />
        <h2>Nothing matches</h2>
        <p>Try other words or clear the filters.</p>
      </div>
    );
  }
  if (state.nav === 'shared') {
    return (
      <div class="qo-empty">
        <Icon name="shared" size={36} />
        <h2>Nothing shared yet</h2>
        <p>Share a recording from its menu and it appears here.</p>
      </div>
    );
  }
  return (
    <div class="qo-empty">
      <Icon name="screen" size={36} />
      <h2>Your library is empty</h2>
      <p>Record your screen, camera or voice, or drop video and audio files here.</p>
      <button type="button" class="qo-button" onClick={onImport}>
        <Icon name="upload" size={16} /> Import files…
      </button>
    </div>
  );
}

export function LibraryList({
  state,
  controller,
  onImport,
}: {
  state: AppState;
  controller: LibraryController;
  onImport: () => void;
}) {
  if (!state.loaded) {
    return <p class="qo-loading">Loading library…</p>;
  }
  if (state.nav === 'trash') {
    return (
      <section class="qo-list-section" aria-label="Trash">
        <div class="qo-list-head">
          <p class="qo-muted">{state.trashTotal === 1 ? '1 item' : `${state.trashTotal} items`} in the trash</p>
          {state.trashed.length > 0 && (
            <button type="button" class="qo-button qo-button-danger-quiet" onClick={() => controller.emptyTrash()}>
              Empty trash…
            </button>
          )}
        </div>
        {state.trashed.length === 0 ? (
          <EmptyState state={state} onImport={onImport} />
        ) : (
          <ul class="qo-grid">
            {state.trashed.map((item) => (
              <Card key={item.id} item={item} state={state} controller={controller} />
            ))}
          </ul>
        )}
      </section>
    );
  }
  const items = controller.visibleItems(state);
  const hits = new Map((state.hits ?? []).map((hit) => [hit.item.id, hit]));
  return (
    <section class="qo-list-section" aria-label={state.nav === 'shared' ? 'Shared' : 'Library'}>
      <DamagedLibrary state={state} controller={controller} />
      {items.length === 0 ? (
        <EmptyState state={state} onImport={onImport} />
      ) : (
        <ul class="qo-grid">
          {items.map((item) => (
            <Card key={item.id} item={item} state={state} controller={controller} hit={hits.get(item.id)} />
          ))}
        </ul>
      )}
      {controller.canLoadMore(state) && (
        <div class="qo-load-more">
          <button type="button" class="qo-button" disabled={state.loadingMore} onClick={() => void controller.loadMore()}>
            {loadMoreLabel(state.items.length, state.mediaTotal)}
          </button>
        </div>
      )}
    </section>
  );
}
