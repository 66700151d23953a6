// Dialogs and floating layers of the main window.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorSentence, errorText } from '../../errors';
import { formatDuration } from '../../format';
import type { LibraryController } from '../../library/controller';
import { allAvailable, globalShortcut } from '../../available';
import { matchesQuery, paletteActions } from '../../library/palette';
import { shortcutRows } from '../../library/keyboard';
import type { Confirmation } from '../../library/state';
import { itemTitle, type MediaItem, type Tag } from '../../library/types';
import type { Toast } from '../../toast';
import { Icon } from './icons';

// Keeps keyboard focus on the first control of a dialog when it opens.
function useAutofocus<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => ref.current?.focus(), []);
  return ref;
}

function Modal({
  labelledBy,
  onCancel,
  children,
  wide = false,
}: {
  labelledBy: string;
  onCancel: () => void;
  children: preact.ComponentChildren;
  wide?: boolean;
}) {
  return (
    <div
      class="qo-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div class={`qo-modal${wide ? ' qo-modal-wide' : ''}`} role="dialog" aria-modal="true" aria-labelledby={labelledBy}>
        {children}
      </div>
    </div>
  );
}

export function ConfirmDialog({ confirm, onCancel, onConfirm }: { confirm: Confirmation; onCancel: () => void; onConfirm: () => void }) {
  const cancelRef = useAutofocus<HTMLButtonElement>();
  return (
    <Modal labelledBy="qo-confirm-title" onCancel={onCancel}>
      <h2 id="qo-confirm-title" class="qo-modal-title">
        {confirm.title}
      </h2>
      <p class="qo-modal-text">{confirm.description}</p>
      <div class="qo-modal-actions">
        <button ref={cancelRef} type="button" class="qo-button" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          class={`qo-button ${confirm.danger ? 'qo-button-danger' : 'qo-button-primary'}`}
          onClick={onConfirm}
        >
          {confirm.actionLabel}
        </button>
      </div>
    </Modal>
  );
}

export function ToastView({ toast, onPress, onHide }: { toast: Toast | null; onPress: () => void; onHide: () => void }) {
  if (!toast) return null;
  return (
    <div class="qo-toast" role="status" aria-live="polite" key={toast.id}>
      <span class="qo-toast-text">{toast.message}</span>
      {toast.action && (
        <button type="button" class="qo-toast-action" onClick={onPress}>
          {toast.action.label}
        </button>
      )}
      <button type="button" class="qo-toast-close" aria-label="Dismiss" onClick={onHide}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}

export function ShortcutsOverlay({ onClose }: { onClose: () => void }) {
  const closeRef = useAutofocus<HTMLButtonElement>();
  return (
    <Modal labelledBy="qo-shortcuts-title" onCancel={onClose} wide>
      <div class="qo-modal-head">
        <h2 id="qo-shortcuts-title" class="qo-modal-title">
          Keyboard shortcuts
        </h2>
        <button ref={closeRef} type="button" class="qo-icon-button" aria-label="Close" onClick={onClose}>
          <Icon name="close" />
        </button>
      </div>
      <div class="qo-shortcuts">
        {shortcutRows(globalShortcut()).map((group) => (
          <section key={group.group} class="qo-shortcut-group">
            <h3>{group.group}</h3>
            <dl>
              {group.keys.map(([keys, what]) => (
                <div class="qo-shortcut" key={keys + what}>
                  <dt>
                    <kbd>{keys}</kbd>
                  </dt>
                  <dd>{what}</dd>
                </div>
              ))}
            </dl>
          </section>
        ))}
      </div>
    </Modal>
  );
}

// The command palette: the window's actions that fit where it is, then a jump to any item of
// the whole library, both narrowed by what is typed.
export function Palette({ controller, onClose, onImport }: { controller: LibraryController; onClose: () => void; onImport: () => void }) {
  const inputRef = useAutofocus<HTMLInputElement>();
  const [all, setAll] = useState<MediaItem[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [active, setActive] = useState(0);
  useEffect(() => {
    let live = true;
    controller.listAll().then(
      (items) => live && setAll(items),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [controller]);
  const actions = useMemo(
    () =>
      paletteActions(controller.state, { controller, importFiles: onImport }).filter(
        (a) => allAvailable(...a.needs) && matchesQuery(a.label, text),
      ),
    [controller, text, onImport],
  );
  const matches = useMemo(() => {
    const items = all ?? controller.state.items;
    return items.filter((item) => matchesQuery(itemTitle(item), text)).slice(0, 50);
  }, [all, text, controller]);
  const rows = actions.length + matches.length;
  const choose = (index: number) => {
    if (index < 0 || index >= rows) return;
    onClose();
    if (index < actions.length) actions[index].run();
    else controller.openClip(matches[index - actions.length].id);
  };
  return (
    <Modal labelledBy="qo-palette-title" onCancel={onClose} wide>
      <h2 id="qo-palette-title" class="qo-visually-hidden">
        Command palette
      </h2>
      <div class="qo-palette-input">
        <Icon name="search" />
        <input
          ref={inputRef}
          type="text"
          placeholder="Type a command or a recording…"
          value={text}
          aria-label="Type a command or a recording"
          onInput={(event) => {
            setText((event.target as HTMLInputElement).value);
            setActive(0);
          }}
          onKeyDown={(event) => {
            if (event.key === 'ArrowDown') {
              event.preventDefault();
              setActive((i) => Math.min(rows - 1, i + 1));
            } else if (event.key === 'ArrowUp') {
              event.preventDefault();
              setActive((i) => Math.max(0, i - 1));
            } else if (event.key === 'Enter') {
              choose(active);
            }
          }}
        />
      </div>
      {error && <p class="qo-inline-error">{error}</p>}
      {actions.length > 0 && (
        <ul class="qo-palette-list" role="listbox" aria-label="Actions">
          {actions.map((action, i) => (
            <li key={action.id} role="option" aria-selected={i === active} data-action={action.id}>
              <button type="button" class={i === active ? 'is-active' : ''} onClick={() => choose(i)}>
                {action.label}
              </button>
            </li>
          ))}
        </ul>
      )}
      <ul class="qo-palette-list" role="listbox" aria-label="Recordings">
        {matches.map((item, i) => (
          <li key={item.id} role="option" aria-selected={actions.length + i === active}>
            <button type="button" class={actions.length + i === active ? 'is-active' : ''} onClick={() => choose(actions.length + i)}>
              {itemTitle(item)}
            </button>
          </li>
        ))}
        {rows === 0 && <li class="qo-palette-empty">Nothing matches</li>}
      </ul>
    </Modal>
  );
}

// Pasted link → probe → light or full import.
// Cancel and Add, the buttons of both link dialogs.
function LinkActions({ disabled, onCancel, onAdd }: { disabled: boolean; onCancel: () => void; onAdd: () => void }) {
  return (
    <div class="qo-modal-actions">
      <button type="button" class="qo-button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" class="qo-button qo-button-primary" disabled={disabled} onClick={onAdd}>
        Add
      </button>
    </div>
  );
}

interface ProbeMeta {
  title?: string;
  durationMs?: number | null;
  uploader?: string | null;
  chapters?: unknown[];
}
interface ProbeReply {
  meta?: ProbeMeta;
  captionsAvailable?: boolean;
}

function probeSummary(reply: ProbeReply): string {
  const meta = reply.meta ?? {};
  const parts: string[] = [];
  if (meta.uploader) parts.push(meta.uploader);
  if (typeof meta.durationMs === 'number') parts.push(formatDuration(meta.durationMs / 1000));
  if (Array.isArray(meta.chapters) && meta.chapters.length > 0) parts.push(`${meta.chapters.length} chapters`);
  parts.push(reply.captionsAvailable ? 'captions available' : 'no captions: transcribed on this device');
  return parts.join(' · ');
}

// Adds a web link: the link is probed as it is typed (the newest probe wins), the import starts
// when the user adds it and the dialog closes at once; the job shows in the list above the
// library until it ends.
export function AddUrlDialog({ controller, onClose }: { controller: LibraryController; onClose: () => void }) {
  const inputRef = useAutofocus<HTMLInputElement>();
  const [url, setUrl] = useState('');
  const [probe, setProbe] = useState<ProbeReply | null>(null);
  const [probeError, setProbeError] = useState<string | null>(null);
  const [mode, setMode] = useState<'light' | 'full'>('light');
  const sequence = useRef(0);
  useEffect(() => {
    const trimmed = url.trim();
    setProbe(null);
    setProbeError(null);
    if (trimmed === '') return;
    const mine = ++sequence.current;
    const timer = setTimeout(() => {
      controller.call('probe_url', { url: trimmed }).then(
        (result) => mine === sequence.current && setProbe(result ?? {}),
        (error) => mine === sequence.current && setProbeError(errorSentence(error)),
      );
    }, 250);
    return () => clearTimeout(timer);
  }, [url, controller]);
  const submit = () => {
    const link = url.trim();
    const started = controller.call('import_from_url', { url: link, mode });
    onClose();
    void controller.reloadUrlImports();
    started.then(
      () => {
        controller.toast('Added to library');
        void controller.refresh();
      },
      (error) => controller.toast(`Import failed: ${errorText(error)}`),
    ).finally(() => void controller.reloadUrlImports());
  };
  return (
    <Modal labelledBy="qo-addurl-title" onCancel={onClose}>
      <h2 id="qo-addurl-title" class="qo-modal-title">
        Add from URL
      </h2>
      <label class="qo-field">
        <span>Link</span>
        <input ref={inputRef} type="url" value={url} placeholder="https://" onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
      </label>
      {probe?.meta?.title && <p class="qo-modal-text qo-probe-title">{probe.meta.title}</p>}
      {probe && <p class="qo-muted qo-probe-summary">{probeSummary(probe)}</p>}
      {probeError && <p class="qo-inline-error">{probeError}</p>}
      <fieldset class="qo-choice">
        <legend>Keep</legend>
        <label>
          <input type="radio" name="qo-url-mode" checked={mode === 'light'} onChange={() => setMode('light')} />
          <span>
            <strong>Light</strong> — the video stays at its source; transcript, chapters and tasks come in
          </span>
        </label>
        <label>
          <input type="radio" name="qo-url-mode" checked={mode === 'full'} onChange={() => setMode('full')} />
          <span>
            <strong>Full</strong> — the video is downloaded
          </span>
        </label>
      </fieldset>
      <LinkActions disabled={url.trim() === ''} onCancel={onClose} onAdd={submit} />
    </Modal>
  );
}

export function AddLinkDialog({ controller, onClose }: { controller: LibraryController; onClose: () => void }) {
  const inputRef = useAutofocus<HTMLInputElement>();
  const [url, setUrl] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    try {
      await controller.call('add_shared_link', { url: url.trim() });
      controller.toast('Added to library');
      onClose();
      void controller.refresh();
    } catch (error) {
      controller.toast(`Couldn't add the link: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal labelledBy="qo-addlink-title" onCancel={onClose}>
      <h2 id="qo-addlink-title" class="qo-modal-title">
        Add a shared link
      </h2>
      <label class="qo-field">
        <span>Share link</span>
        <input ref={inputRef} type="url" value={url} placeholder="https://" onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
      </label>
      <LinkActions disabled={busy || url.trim() === ''} onCancel={onClose} onAdd={submit} />
    </Modal>
  );
}

export const TAG_COLORS = ['#6e9ec4', '#7fae8b', '#c0a05e', '#c58a76', '#a58cc0', '#5fa5a5', '#c07f9c', '#8f9bb3'] as const;

// One tag's row while it is edited: its name, one of the tag colours, save, delete or cancel.
function TagEdit({ controller, tag, onDone }: { controller: LibraryController; tag: Tag; onDone: () => void }) {
  const inputRef = useAutofocus<HTMLInputElement>();
  const [name, setName] = useState(tag.name);
  const [color, setColor] = useState(tag.color);
  const colors = TAG_COLORS.includes(tag.color as (typeof TAG_COLORS)[number]) ? TAG_COLORS : [tag.color, ...TAG_COLORS];
  return (
    <form
      class="qo-tag-edit"
      onSubmit={(event) => {
        event.preventDefault();
        void controller.updateTag(tag.id, name, color).then((saved) => saved && onDone());
      }}
    >
      <input ref={inputRef} type="text" aria-label="Tag name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      <span class="qo-tag-colors" role="radiogroup" aria-label="Tag colour">
        {colors.map((c) => (
          <button
            key={c}
            type="button"
            role="radio"
            aria-checked={c === color}
            aria-label={`Colour ${c}`}
            class="qo-tag-swatch"
            style={{ background: c }}
            onClick={() => setColor(c)}
          />
        ))}
      </span>
      <span class="qo-tag-edit-actions">
        <button type="submit" class="qo-button qo-button-small qo-button-primary" disabled={name.trim() === ''}>
          Save
        </button>
        <button type="button" class="qo-button qo-button-small qo-button-danger" onClick={() => controller.deleteTag(tag.id)}>
          Delete…
        </button>
        <button type="button" class="qo-button qo-button-small" onClick={onDone}>
          Cancel
        </button>
      </span>
    </form>
  );
}

// The tags of the library; with an item, which of them it carries and a field for a new one.
export function TagPicker({ controller, mediaId, onClose }: { controller: LibraryController; mediaId: string | null; onClose: () => void }) {
  const inputRef = useAutofocus<HTMLInputElement>();
  const [name, setName] = useState('');
  const [editing, setEditing] = useState<string | null>(null);
  const state = controller.store.get();
  const item = mediaId === null ? undefined : controller.item(mediaId);
  const [, redraw] = useState(0);
  useEffect(() => controller.store.subscribe(() => redraw((n) => n + 1)), [controller]);
  return (
    <Modal labelledBy="qo-tags-title" onCancel={onClose}>
      <h2 id="qo-tags-title" class="qo-modal-title">
        Tags{item ? ` — ${itemTitle(item)}` : ''}
      </h2>
      <ul class="qo-tag-list">
        {state.tags.map((tag) => {
          if (editing === tag.id) {
            return (
              <li key={tag.id}>
                <TagEdit controller={controller} tag={tag} onDone={() => setEditing(null)} />
              </li>
            );
          }
          const on = item?.tagIds.includes(tag.id) ?? false;
          const label = (
            <>
              <span class="qo-tag-dot" style={{ background: tag.color }} />
              <span class="qo-tag-name">{tag.name}</span>
            </>
          );
          return (
            <li key={tag.id}>
              {mediaId !== null ? (
                <label>
                  <input type="checkbox" checked={on} onChange={() => void controller.setTag(mediaId, tag.id, !on)} />
                  {label}
                </label>
              ) : (
                <span class="qo-tag-label">{label}</span>
              )}
              {/* The app's own tags (DevTools) keep their name and colour. */}
              {!tag.id.startsWith('system-') && (
                <button type="button" class="qo-link-button" aria-label={`Edit the tag ${tag.name}`} onClick={() => setEditing(tag.id)}>
                  Edit
                </button>
              )}
            </li>
          );
        })}
        {state.tags.length === 0 && <li class="qo-muted">No tags yet</li>}
      </ul>
      {mediaId !== null && (
        <form
          class="qo-tag-new"
          onSubmit={(event) => {
            event.preventDefault();
            const color = TAG_COLORS[state.tags.length % TAG_COLORS.length];
            void controller.createTag(mediaId, name, color);
            setName('');
          }}
        >
          <input ref={inputRef} type="text" placeholder="New tag" aria-label="New tag" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <button type="submit" class="qo-button" disabled={name.trim() === ''}>
            Add
          </button>
        </form>
      )}
      <div class="qo-modal-actions">
        <button type="button" class="qo-button qo-button-primary" onClick={onClose}>
          Done
        </button>
      </div>
    </Modal>
  );
}
