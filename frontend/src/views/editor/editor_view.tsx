// The editor: the item's draft over its waveform and filmstrip, trims, splits and deleted
// sections, silence removal, the clip tray of a timeline, and renders with progress and
// cancel. Every change is written back by the autosave.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Autosave } from '../../editor/autosave';
import {
  addClip,
  cutSpans,
  isDeleted,
  readDraft,
  removeClip,
  sectionAt,
  setTrim,
  splitAt,
  toggleDeleted,
  type ClipEdits,
  type Draft,
  type SectionTable,
} from '../../editor/draft';
import { rangesToFractions, silenceCuts, silentRuns, SILENCE_MIN_MS, type Peak } from '../../editor/silences';
import { errorText } from '../../errors';
import { formatDuration, mediaUrl } from '../../format';
import type { LibraryController } from '../../library/controller';
import type { AppState } from '../../library/state';
import { itemTitle, type MediaItem } from '../../library/types';
import { Icon } from '../library/icons';
import { typingTarget, useEvents } from '../clip/use_events';
import './editor.css';

// One autosave per window: switching items writes the previous draft first.
const autosaves = new WeakMap<LibraryController, Autosave>();
function autosaveOf(controller: LibraryController): Autosave {
  let saver = autosaves.get(controller);
  if (!saver) {
    saver = new Autosave({
      save: (mediaId, edits) => controller.call('save_edits', { mediaId, edits }),
      log: (message) => console.warn(message),
    });
    autosaves.set(controller, saver);
  }
  return saver;
}

interface Filmstrip {
  count: number;
  intervalMs: number;
}

function readPeaks(value: unknown): Peak[] {
  const peaks = value && typeof value === 'object' ? (value as { peaks?: unknown }).peaks : null;
  if (!Array.isArray(peaks)) return [];
  return peaks.flatMap((p) =>
    p && typeof p === 'object' && typeof p.min === 'number' && typeof p.max === 'number' ? [{ min: p.min, max: p.max }] : [],
  );
}

// Bars of the waveform, at most `columns` of them, as one SVG path over a 0..columns × -1..1 box.
function waveformPath(peaks: readonly Peak[], columns: number): string {
  if (peaks.length === 0) return '';
  const n = Math.min(columns, peaks.length);
  let path = '';
  for (let c = 0; c < n; c++) {
    const from = Math.floor((c * peaks.length) / n);
    const to = Math.max(from + 1, Math.floor(((c + 1) * peaks.length) / n));
    let lo = 0;
    let hi = 0;
    for (let i = from; i < to; i++) {
      lo = Math.min(lo, peaks[i].min);
      hi = Math.max(hi, peaks[i].max);
    }
    path += `M${c + 0.5} ${(-hi).toFixed(3)}V${(-lo).toFixed(3)}`;
  }
  return path;
}

// Every time the editor shows, from milliseconds by one rule.
function clock(ms: number): string {
  return formatDuration(ms / 1000);
}

function framePath(sha: string, index: number): string {
  return `filmstrips/${sha}/${String(index + 1).padStart(3, '0')}.jpg`;
}

export function EditorView({ item, state, controller }: { item: MediaItem; state: AppState; controller: LibraryController }) {
  const id = item.id;
  const saver = autosaveOf(controller);
  const video = useRef<HTMLVideoElement & HTMLAudioElement>(null);
  const track = useRef<HTMLDivElement>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [peaks, setPeaks] = useState<Peak[] | null>(null);
  const [filmstrip, setFilmstrip] = useState<Filmstrip | null>(null);
  const [assets, setAssets] = useState<string | null>('Preparing the waveform…');
  const [playhead, setPlayhead] = useState(0);
  const [duration, setDuration] = useState(item.durationMs ?? 0);
  const [render, setRender] = useState<{ fraction: number | null } | null>(null);
  const [adding, setAdding] = useState('');
  // The table answered for `of`, the draft it was asked for.
  const [table, setTable] = useState<{ of: Draft; answer: SectionTable } | null>(null);
  // The newest draft, for edits that finish after an await: a second key press made while the
  // first split is still asking for its table must build on that split, not on the draft both saw.
  const latest = useRef<Draft | null>(null);
  latest.current = draft;
  const queue = useRef<Promise<void>>(Promise.resolve());
  const serial = (op: (current: Draft) => Promise<void> | void) => {
    const run = queue.current.then(() => (latest.current ? op(latest.current) : undefined));
    queue.current = run.catch(() => {});
    return run;
  };
  const cancelled = useRef(false);
  const asked = useRef(0);
  const sectionsOf = (edits: ClipEdits) =>
    controller.call('edit_sections', {
      mediaId: id,
      edits: { cuts: edits.cuts, deleted: edits.deleted, removedLines: edits.removedLines, trim: edits.trim },
    });

  useEffect(() => {
    let live = true;
    setDraft(null);
    setTable(null);
    setPeaks(null);
    setFilmstrip(null);
    setAssets('Preparing the waveform…');
    controller.call('get_edits', { mediaId: id }).then(
      (value) => live && setDraft(readDraft(value)),
      (error) => live && setLoadError(errorText(error)),
    );
    controller.call('prepare_editor_assets', { mediaId: id }).then(
      async (ready) => {
        if (!live) return;
        setAssets(null);
        if (ready?.filmstrip && typeof ready.filmstrip === 'object') setFilmstrip(ready.filmstrip as Filmstrip);
        if (typeof ready?.waveform === 'string') {
          try {
            const response = await fetch(mediaUrl(ready.waveform));
            if (live && response.ok) setPeaks(readPeaks(await response.json()));
          } catch {
            // Without peaks the silence rule asks the back end instead.
          }
        }
      },
      (error) => live && setAssets(`Couldn't prepare the waveform: ${errorText(error)}`),
    );
    return () => {
      live = false;
      void saver.flush();
    };
  }, [id]);

  // The table of the draft on screen; an answer for an older draft is dropped.
  useEffect(() => {
    if (!draft) return;
    const ask = ++asked.current;
    sectionsOf(draft).then(
      (answer) => ask === asked.current && setTable({ of: draft, answer }),
      (error) => ask === asked.current && setLoadError(errorText(error)),
    );
  }, [id, draft?.cuts, draft?.deleted, draft?.trim]);

  useEvents({
    'editor:assets-progress': (p) => {
      if (p.mediaId !== id || p.done === p.total) return;
      setAssets(p.kind === 'filmstrip' ? 'Preparing the filmstrip…' : 'Preparing the waveform…');
    },
    'editor:render-progress': (p) => {
      if (p.mediaId !== id) return;
      setRender((r) => (r ? { fraction: typeof p.fraction === 'number' ? p.fraction : null } : r));
    },
  });

  const change = (next: Draft) => {
    latest.current = next;
    setDraft(next);
    saver.change(id, next);
  };
  const changeEdits = (edit: (e: ClipEdits) => ClipEdits | null) =>
    void serial((current) => {
      const next = edit(current);
      if (next && next !== current) change({ ...current, ...next });
    });
  const at = duration > 0 ? playhead / duration : 0;
  const seekFraction = (f: number) => {
    const v = video.current;
    if (!v || !(duration > 0)) return;
    v.currentTime = Math.max(0, Math.min(1, f)) * (duration / 1000);
  };
  // The media element's own time: a key pressed right after a seek must not use the playhead
  // of the last render.
  const liveFraction = () => {
    const v = video.current;
    return v && duration > 0 ? (v.currentTime * 1000) / duration : at;
  };
  // Split where the playhead is at the press, even when an earlier edit is still being made.
  const split = () => {
    if (!draft) return Promise.resolve();
    const at = liveFraction();
    return serial(async (current) => {
      try {
        const next = await splitAt(current, at, sectionsOf);
        if (next === null) controller.toast('Move the playhead inside the clip first');
        else if (next !== current) change({ ...current, ...next });
      } catch (error) {
        controller.toast(`Split failed: ${errorText(error)}`);
      }
    });
  };
  const removeSilences = async () => {
    if (!draft) return;
    let runs: [number, number][];
    if (peaks && peaks.length > 0) runs = silentRuns(peaks, duration);
    else {
      try {
        runs = rangesToFractions(await controller.call('detect_silences', { mediaId: id, noiseDb: null, minMs: SILENCE_MIN_MS }), duration);
      } catch (error) {
        controller.toast(`Silence detection failed: ${errorText(error)}`);
        return;
      }
    }
    await serial(async (current) => {
      let edits: ClipEdits;
      let cuts: [number, number][];
      try {
        cuts = silenceCuts(runs, current, await sectionsOf(current));
        if (cuts.length === 0) {
          controller.toast('No silences detected in the current range');
          return;
        }
        edits = await cutSpans(current, cuts, sectionsOf);
      } catch (error) {
        controller.toast(`Removing silences failed: ${errorText(error)}`);
        return;
      }
      change({ ...current, ...edits });
      controller.toast(`Cut ${cuts.length} silence${cuts.length === 1 ? '' : 's'}`);
    });
  };
  const startRender = async () => {
    if (!draft || render) return;
    cancelled.current = false;
    setRender({ fraction: null });
    try {
      // The render reads the stored draft.
      await saver.flush();
      const made = await controller.call(draft.clips.length > 0 ? 'render_timeline' : 'render_edits', { mediaId: id });
      void controller.refresh();
      controller.toast(`Rendered “${made && typeof made === 'object' ? itemTitle(made) : 'the edit'}”`, made?.id ? { label: 'Open', run: () => controller.openClip(made.id) } : undefined);
    } catch (error) {
      if (!cancelled.current) controller.toast(`Render failed: ${errorText(error)}`);
    } finally {
      setRender(null);
    }
  };
  const cancelRender = () => {
    cancelled.current = true;
    controller.call('cancel_render', { mediaId: id }).then(
      () => controller.toast('Render cancelled'),
      (error) => controller.toast(`Cancel failed: ${errorText(error)}`),
    );
  };

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey || typingTarget(event.target)) return;
      if (state.confirm || state.palette || state.shortcuts) return;
      const v = video.current;
      if (event.key === ' ') {
        if (event.target instanceof HTMLButtonElement) return;
        if (v) v.paused ? void v.play().catch(() => {}) : v.pause();
      } else if (event.key === 's' || event.key === 'S') void split();
      else if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
        if (!v) return;
        const step = (event.shiftKey ? 5 : 1) * (event.key === 'ArrowLeft' ? -1 : 1);
        v.currentTime = Math.max(0, Math.min(v.duration || Infinity, v.currentTime + step));
      } else return;
      event.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const path = useMemo(() => waveformPath(peaks ?? [], 600), [peaks]);
  // The timeline keeps the last table while a newer one is asked for; the section a button acts
  // on comes only from the table of the draft on screen.
  const parts = draft && table ? table.answer.sections : [];
  const current = draft && table?.of === draft ? sectionAt(table.answer, at) : undefined;
  const candidates = state.items.filter((i) => i.id !== id && i.kind === 'video' && !i.mediaMissing && !i.remotePlayback);
  const self = { id, title: itemTitle(item), durationMs: duration };
  const src = mediaUrl(item.relPath);

  const pointerToFraction = (clientX: number) => {
    const box = track.current?.getBoundingClientRect();
    return box && box.width > 0 ? (clientX - box.left) / box.width : 0;
  };
  const dragTrim = (side: 'l' | 'r') => (event: PointerEvent) => {
    event.preventDefault();
    event.stopPropagation();
    const move = (e: PointerEvent) => {
      setDraft((d) => {
        if (!d) return d;
        const f = pointerToFraction(e.clientX);
        const next = setTrim(d, side === 'l' ? { l: f, r: d.trim.r } : { l: d.trim.l, r: f });
        return next === d ? d : { ...d, ...next };
      });
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      setDraft((d) => {
        if (d) saver.change(id, d);
        return d;
      });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };

  return (
    <section class="qo-editor" aria-label={`Editing ${itemTitle(item)}`}>
      <header class="qo-editor-head">
        <button type="button" class="qo-button qo-button-small" onClick={() => controller.closeEditor()}>
          <Icon name="back" size={16} /> Back to clip
        </button>
        <h2 class="qo-clip-title">{itemTitle(item)}</h2>
        <span class="qo-muted qo-editor-kept">{draft && table ? `${clock(table.answer.keptMs)} kept of ${clock(table.answer.durationMs)}` : ''}</span>
      </header>
      {loadError && <p class="qo-inline-error">Couldn't load the edit: {loadError}</p>}
      <div class="qo-editor-stage">
        {item.kind === 'audio' ? (
          <audio ref={video} class="qo-player qo-player-audio" controls src={src} onTimeUpdate={(e) => setPlayhead((e.target as HTMLMediaElement).currentTime * 1000)} />
        ) : (
          <video
            ref={video}
            class="qo-player qo-editor-video"
            controls
            src={src}
            onLoadedMetadata={(e) => {
              const d = (e.target as HTMLMediaElement).duration;
              if (Number.isFinite(d) && d > 0) setDuration(d * 1000);
            }}
            onTimeUpdate={(e) => setPlayhead((e.target as HTMLMediaElement).currentTime * 1000)}
          />
        )}
      </div>
      <div class="qo-editor-tools" role="toolbar" aria-label="Edit">
        <button type="button" class="qo-button qo-button-small" disabled={!draft} onClick={() => void split()}>
          Split at playhead <kbd>S</kbd>
        </button>
        <button
          type="button"
          class="qo-button qo-button-small"
          disabled={!draft || !current}
          onClick={() => current && changeEdits((e) => toggleDeleted(e, current))}
        >
          {draft && current && isDeleted(draft, current) ? 'Restore section' : 'Delete section'}
        </button>
        <button type="button" class="qo-button qo-button-small" disabled={!draft} onClick={() => void removeSilences()}>
          Remove silences
        </button>
        <span class="qo-editor-spacer" />
        {render ? (
          <>
            <span class="qo-muted" aria-live="polite">
              Rendering… {render.fraction !== null ? `${Math.round(render.fraction * 100)}%` : ''}
            </span>
            <span class="qo-progress qo-render-progress" style={{ ['--qo-pct' as string]: `${Math.round((render.fraction ?? 0) * 100)}%` }} />
            <button type="button" class="qo-button qo-button-small qo-button-danger" onClick={cancelRender}>
              Cancel render
            </button>
          </>
        ) : (
          <button type="button" class="qo-button qo-button-small qo-button-primary" disabled={!draft} onClick={() => void startRender()}>
            Render
          </button>
        )}
      </div>
      {assets && <p class="qo-muted">{assets}</p>}
      <div
        class="qo-timeline"
        ref={track}
        onPointerDown={(e) => seekFraction(pointerToFraction(e.clientX))}
        aria-label="Timeline"
      >
        {filmstrip && filmstrip.count > 0 && (
          <div class="qo-filmstrip" aria-hidden="true">
            {Array.from({ length: Math.min(filmstrip.count, 40) }, (_, i) => {
              const index = Math.floor((i * filmstrip.count) / Math.min(filmstrip.count, 40));
              return <img key={i} src={mediaUrl(framePath(item.sha256, index))} alt="" loading="lazy" />;
            })}
          </div>
        )}
        <svg class="qo-waveform" viewBox={`0 -1 ${Math.max(1, Math.min(600, peaks?.length ?? 1))} 2`} preserveAspectRatio="none" aria-hidden="true">
          <path d={path} />
        </svg>
        {parts.map((s) => (
          <div
            key={s.key}
            class={`qo-section${s.deleted ? ' is-deleted' : ''}${current?.key === s.key ? ' is-current' : ''}`}
            style={{ left: `${s.start * 100}%`, width: `${(s.end - s.start) * 100}%` }}
            data-key={s.key}
          />
        ))}
        {draft && (
          <>
            <div class="qo-trimmed" style={{ left: 0, width: `${draft.trim.l * 100}%` }} />
            <div class="qo-trimmed" style={{ left: `${draft.trim.r * 100}%`, right: 0 }} />
            <button type="button" class="qo-trim-handle is-start" aria-label="Trim start" style={{ left: `${draft.trim.l * 100}%` }} onPointerDown={dragTrim('l')} />
            <button type="button" class="qo-trim-handle is-end" aria-label="Trim end" style={{ left: `${draft.trim.r * 100}%` }} onPointerDown={dragTrim('r')} />
          </>
        )}
        <div class="qo-playhead" style={{ left: `${at * 100}%` }} />
      </div>
      {draft && (
        <ol class="qo-section-list" aria-label="Sections">
          {parts.map((s) => (
            <li key={s.key} data-deleted={s.deleted ? 'yes' : 'no'}>
              <button type="button" class="qo-chapter-time" onClick={() => seekFraction(s.start + 1e-4)}>
                {clock(s.startMs)}–{clock(s.endMs)}
              </button>
              <button type="button" class="qo-link-button" onClick={() => changeEdits((e) => toggleDeleted(e, s))}>
                {s.deleted ? 'Restore' : 'Delete'}
              </button>
            </li>
          ))}
        </ol>
      )}
      {draft && (
        <section class="qo-tray" aria-label="Clips">
          <h3 class="qo-side-heading">Clips</h3>
          {draft.clips.length > 0 && (
            <ol class="qo-tray-list">
              {draft.clips.map((clip, i) => (
                <li key={`${clip.id}-${i}`}>
                  <span>{clip.id === id ? `${clip.title} (this clip)` : clip.title}</span>
                  <span class="qo-muted">{clock(clip.durationMs)}</span>
                  {clip.id !== id && (
                    <button type="button" class="qo-link-button" onClick={() => change(removeClip(draft, i, id))}>
                      Remove
                    </button>
                  )}
                </li>
              ))}
            </ol>
          )}
          <div class="qo-tray-add">
            <select aria-label="Clip to add" value={adding} onChange={(e) => setAdding((e.target as HTMLSelectElement).value)}>
              <option value="">Choose a clip…</option>
              {candidates.map((c) => (
                <option key={c.id} value={c.id}>
                  {itemTitle(c)}
                </option>
              ))}
            </select>
            {(['start', 'end'] as const).map((where) => (
              <button
                key={where}
                type="button"
                class="qo-button qo-button-small"
                disabled={adding === ''}
                onClick={() => {
                  const clip = candidates.find((c) => c.id === adding);
                  if (!clip) return;
                  change(addClip(draft, self, { id: clip.id, title: itemTitle(clip), durationMs: clip.durationMs ?? 0 }, where === 'start'));
                  setAdding('');
                }}
              >
                {where === 'start' ? 'Add at the start (plays first)' : 'Add at the end (plays last)'}
              </button>
            ))}
          </div>
        </section>
      )}
    </section>
  );
}
