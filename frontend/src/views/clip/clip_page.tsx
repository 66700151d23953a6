// The clip page: breadcrumb, the stage (player or link card) with the processing strip and
// the AI brief, and the side panel with the transcript, notes, sharing and DevTools tabs.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { SPEAKER_DETECTION_RUNNING, errorText, isAlreadyDetecting } from '../../errors';
import { formatAbsoluteDate, formatDuration, mediaUrl, parseStoredTimestamp } from '../../format';
import type { LibraryController } from '../../library/controller';
import type { AppState } from '../../library/state';
import { startTranscribing, transcriptionPhase } from '../../library/transcribe_queue';
import { itemTitle, type MediaItem } from '../../library/types';
import { readDetailSeam, writeDetailSeam } from '../../storage';
import { chaptersOf } from '../../clip/brief';
import { Icon } from '../library/icons';
import { Brief } from './brief';
import { useClipData } from './clip_data';
import { DevtoolsTab } from './devtools_tab';
import { NotesTab } from './notes_tab';
import { Player, type PlayerHandle, type TimelineMark } from './player';
import { ShareTab } from './share_tab';
import { StatusStrip } from './status_strip';
import { TranscriptTab, type TranscribeChoice } from './transcript_tab';
import './clip.css';

export type DetailTab = 'transcript' | 'notes' | 'share' | 'dev';

const SEAM_STEP = 0.02;

// A link imported without its video: what it is, where to watch it, and the download that
// makes it a local item.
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
        {typeof item.durationMs === 'number' ? `${formatDuration(item.durationMs / 1000)} · ` : ''}
        {link === '' ? 'video unavailable' : 'transcript only'}
      </p>
      <div class="qo-modal-actions">
        <button type="button" class="qo-button" disabled={link === ''} onClick={() => void controller.call('open_external', { url: link }).catch((e) => controller.toast(errorText(e)))}>
          Watch at source
        </button>
        <button type="button" class="qo-button qo-button-primary" disabled={busy} onClick={upgrade}>
          Upgrade to Full (download video)
        </button>
      </div>
      <p class="qo-muted">For your own reference. The video stays at its source; its transcript, chapters and tasks live in your library.</p>
    </div>
  );
}

function Breadcrumb({ item, state, controller }: { item: MediaItem; state: AppState; controller: LibraryController }) {
  const [renaming, setRenaming] = useState<string | null>(null);
  const renameDone = useRef(false);
  const commitRename = () => {
    if (renaming === null || renameDone.current) return;
    renameDone.current = true;
    void controller.rename(item.id, renaming);
    setRenaming(null);
  };
  const from = state.nav === 'shared' ? 'Shared' : state.nav === 'trash' ? 'Trash' : 'Library';
  return (
    <nav class="qo-crumbs" aria-label="Breadcrumb">
      <button type="button" class="qo-button qo-button-small" onClick={() => controller.closeClip()}>
        <Icon name="back" size={16} /> {from}
      </button>
      <span class="qo-crumb-sep" aria-hidden="true">
        /
      </span>
      {renaming !== null ? (
        <form
          class="qo-rename"
          onSubmit={(e) => {
            e.preventDefault();
            commitRename();
          }}
        >
          <input
            type="text"
            aria-label="Title"
            value={renaming}
            ref={(el) => el?.focus()}
            onInput={(e) => setRenaming((e.target as HTMLInputElement).value)}
            // The input leaves when the rename is committed, and its blur must not send it again.
            onBlur={commitRename}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.stopPropagation();
                renameDone.current = true;
                setRenaming(null);
              }
            }}
          />
        </form>
      ) : (
        <h2 class="qo-clip-title">
          <button type="button" class="qo-title-button" title="Rename" onClick={() => {
              renameDone.current = false;
              setRenaming(item.title ?? itemTitle(item));
            }}>
            {itemTitle(item)}
          </button>
        </h2>
      )}
      <span class="qo-muted qo-crumb-date">{formatAbsoluteDate(parseStoredTimestamp(item.createdAt))}</span>
    </nav>
  );
}

// A received item whose sharer stopped sharing.
function useSharerGone(controller: LibraryController, item: MediaItem): boolean {
  const [gone, setGone] = useState(false);
  useEffect(() => {
    setGone(false);
    if (!item.remotePlayback) return;
    let live = true;
    controller.call('check_shared_alive', { id: item.id }).then(
      (alive) => live && setGone(alive === false),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [item.id, item.remotePlayback]);
  return gone;
}

function Stage({ item, state, controller, atMs, marks, player, keysActive }: {
  item: MediaItem;
  state: AppState;
  controller: LibraryController;
  atMs: number | null;
  marks: TimelineMark[];
  player: { current: PlayerHandle | null };
  keysActive: boolean;
}) {
  const gone = useSharerGone(controller, item);
  const share = state.shares[item.id];
  const linkOnly = item.source === 'url-light' || (item.source === 'url' && item.mediaMissing);
  if (linkOnly && !(share && share.state === 'synced')) return <LinkOnlyCard item={item} controller={controller} />;
  if (gone) return <p class="qo-inline-error qo-unshared">⛔ No longer shared{item.sharerName ? ` by ${item.sharerName}` : ''}</p>;
  if (item.mediaMissing) return <p class="qo-inline-error">The file of this recording is missing from the library folder.</p>;
  const src = item.remotePlayback && item.sharedFromUrl ? item.sharedFromUrl : mediaUrl(item.relPath);
  if (item.kind === 'image') return <img class="qo-still" src={src} alt={itemTitle(item)} />;
  // A fresh player (and media element) for each clip and each time it is opened at.
  return <Player key={`${item.id}|${atMs ?? ''}|${src}`} item={item} src={src} atMs={atMs} marks={marks} handle={player} keysActive={keysActive} />;
}

function Seam({ seam, onChange }: { seam: number; onChange: (seam: number) => void }) {
  const drag = (event: PointerEvent) => {
    const frame = (event.currentTarget as HTMLElement).parentElement;
    if (!frame) return;
    const box = frame.getBoundingClientRect();
    const move = (e: PointerEvent) => onChange((e.clientX - box.left) / box.width);
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return (
    <div
      class="qo-seam"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize the side panel"
      aria-valuenow={Math.round(seam * 100)}
      aria-valuemin={25}
      aria-valuemax={75}
      tabIndex={0}
      onPointerDown={drag}
      onKeyDown={(e) => {
        if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
        e.preventDefault();
        e.stopPropagation();
        onChange(seam + (e.key === 'ArrowLeft' ? -SEAM_STEP : SEAM_STEP));
      }}
    />
  );
}

export function ClipPage({ item, atMs, state, controller }: { item: MediaItem | undefined; atMs: number | null; state: AppState; controller: LibraryController }) {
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
  return <ClipPageOf item={item} atMs={atMs} state={state} controller={controller} />;
}

function ClipPageOf({ item, atMs, state, controller }: { item: MediaItem; atMs: number | null; state: AppState; controller: LibraryController }) {
  const id = item.id;
  const data = useClipData(controller, id);
  const player = useRef<PlayerHandle | null>(null);
  const [tab, setTab] = useState<DetailTab>('transcript');
  const [seam, setSeam] = useState(readDetailSeam);
  const [choice, setChoice] = useState<TranscribeChoice>({ language: 'auto', model: '' });
  const hasDevtools = state.devtoolsIds.includes(id);
  const phase = transcriptionPhase(state, id);
  const transcribing = phase !== null;
  const queued = phase === 'queued';
  const detecting = state.detecting[id] === true;
  useEffect(() => setTab('transcript'), [id]);
  useEffect(() => {
    setChoice((c) => ({
      language: data.defaultLanguage,
      model: c.model !== '' && data.models.some((m) => m.id === c.model && m.downloaded) ? c.model : (data.models.find((m) => m.active && m.downloaded) ?? data.models.find((m) => m.downloaded))?.id ?? '',
    }));
  }, [data.defaultLanguage, data.models]);

  const names = data.transcript?.names ?? {};
  const namedSpeakers = new Set(Object.values(names).map((n) => n.toLowerCase())).size;
  const marks = useMemo<TimelineMark[]>(() => {
    const chapters = data.annotations.filter((a) => a.kind === 'chapters').flatMap((a) => chaptersOf(a));
    return [
      ...chapters.map((c) => ({ atMs: c.startMs, label: c.title, kind: 'chapter' as const })),
      ...data.recordingNotes.map((n) => ({ atMs: n.offsetMs, label: n.text, kind: 'note' as const })),
    ];
  }, [data.annotations, data.recordingNotes]);

  const transcribe = async () => {
    try {
      await controller.call('transcribe_media', { mediaId: id, language: choice.language, model: choice.model === '' ? null : choice.model });
      data.setFailed('transcribed', null);
      controller.store.set((s) => startTranscribing(s, id));
      controller.toast('Transcribing… this can take a moment');
    } catch (error) {
      controller.toast(`Transcription failed: ${errorText(error)}`);
    }
  };
  const detect = async (count: number | null) => {
    try {
      await controller.call('run_diarization', { mediaId: id, numSpeakers: count });
      data.setFailed('speakers', null);
    } catch (error) {
      controller.toast(isAlreadyDetecting(error) ? SPEAKER_DETECTION_RUNNING : `Speaker detection failed: ${errorText(error)}`);
    }
  };
  const changeSeam = (value: number) => {
    const clamped = Math.min(0.75, Math.max(0.25, value));
    setSeam(clamped);
    writeDetailSeam(clamped);
  };
  const canEdit = (item.kind === 'video' || item.kind === 'audio') && !item.mediaMissing && !item.remotePlayback && item.source !== 'url-light';
  const tabs: [DetailTab, string][] = [
    ['transcript', 'Transcript'],
    ['notes', 'Notes'],
    ['share', 'Share'],
    ...(hasDevtools ? ([['dev', 'DevTools']] as [DetailTab, string][]) : []),
  ];
  const keysActive = state.editorId === null && !state.confirm && !state.palette && !state.shortcuts;

  return (
    <section class="qo-clip qo-clip-page" aria-label={itemTitle(item)}>
      <div class="qo-clip-head">
        <Breadcrumb item={item} state={state} controller={controller} />
        <div class="qo-clip-actions">
          {state.tags
            .filter((tag) => item.tagIds.includes(tag.id))
            .map((tag) => (
              <span key={tag.id} class="qo-tag">
                <span class="qo-tag-dot" style={{ background: tag.color }} />
                {tag.name}
                <button type="button" class="qo-tag-remove" aria-label={`Remove tag ${tag.name}`} onClick={() => void controller.setTag(id, tag.id, false)}>
                  ×
                </button>
              </span>
            ))}
          {canEdit && (
            <button type="button" class="qo-button qo-button-small" onClick={() => controller.openEditor(id)}>
              Edit
            </button>
          )}
        </div>
      </div>
      <div class="qo-clip-body" style={{ gridTemplateColumns: `minmax(0, ${seam}fr) 6px minmax(0, ${1 - seam}fr)` }}>
        <div class="qo-clip-stage">
          <Stage item={item} state={state} controller={controller} atMs={atMs} marks={marks} player={player} keysActive={keysActive} />
          <StatusStrip
            controller={controller}
            mediaId={id}
            data={data}
            transcribing={transcribing}
            queued={queued}
            detecting={detecting}
            namedSpeakers={namedSpeakers}
            onTranscribe={() => void transcribe()}
            onDetect={() => void detect(null)}
          />
          <Brief controller={controller} mediaId={id} data={data} player={player} nameOf={(n) => names[String(n)]} />
        </div>
        <Seam seam={seam} onChange={changeSeam} />
        <aside class="qo-side">
          <div class="qo-tabs" role="tablist" aria-label="Clip panels">
            {tabs.map(([key, label]) => (
              <button key={key} type="button" role="tab" aria-selected={tab === key} data-tab={key} onClick={() => setTab(key)}>
                {label}
              </button>
            ))}
          </div>
          <div class="qo-side-body" role="tabpanel">
            {tab === 'transcript' && (
              <TranscriptTab
                controller={controller}
                mediaId={id}
                data={data}
                transcribing={transcribing}
                queued={queued}
                detecting={detecting}
                choice={choice}
                onChoice={setChoice}
                onTranscribe={() => void transcribe()}
                onDetect={(count) => void detect(count)}
                player={player}
                voiceColors={state.voiceColors}
              />
            )}
            {tab === 'notes' && <NotesTab controller={controller} mediaId={id} data={data} player={player} />}
            {tab === 'share' && <ShareTab controller={controller} state={state} item={item} data={data} hasDevtools={hasDevtools} />}
            {tab === 'dev' && hasDevtools && <DevtoolsTab controller={controller} mediaId={id} player={player} />}
          </div>
        </aside>
      </div>
    </section>
  );
}
