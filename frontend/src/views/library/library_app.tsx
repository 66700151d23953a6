// The main window: navigation rail, header, the list of the current view and the layers
// above it (dialogs, menus, toasts). Start-up and the event hub run here.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { emit, invoke, listen } from '../../ipc';
import { errorText } from '../../errors';
import { LibraryController } from '../../library/controller';
import { droppedPaths, pathsFromFiles } from '../../library/drop';
import { connectEventHub } from '../../library/event_hub';
import { keyAction } from '../../library/keyboard';
import type { AppState, Nav } from '../../library/state';
import { startMainWindow } from '../../library/startup';
import { useStore } from '../../library/store';
import { ErrorBoundary } from '../error_boundary';
import { confirmQuit, noTrayNoticeDue, noTrayOnThisDesktop } from '../../quit';
import { usePauseToggle } from '../../pause_toggle';
import { globalShortcutRefusal } from '../../available';
import { clockText } from '../overlays/overlay_rules';
import { ClipPage } from '../clip/clip_page';
import { EditorView } from '../editor/editor_view';
import { leaveOnboardingFor } from '../../onboarding/flow';
import { OnboardingView } from '../onboarding/onboarding_view';
import { SettingsView } from '../settings/settings_view';
import { AddLinkDialog, AddUrlDialog, ConfirmDialog, Palette, ShortcutsOverlay, TagPicker, ToastView } from './dialogs';
import { RecordDrawer } from './drawer';
import { FilterBar, Header } from './header';
import { Icon, type IconName } from './icons';
import { CardMenu, LibraryList } from './library_list';

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['checkbox', 'radio', 'button', 'submit', 'range', 'color', 'file'].includes(target.type);
  }
  return false;
}

function RailButton({ nav, current, icon, label, count, onSelect }: {
  nav: Nav;
  current: Nav | null;
  icon: IconName;
  label: string;
  count?: number;
  onSelect: (nav: Nav) => void;
}) {
  return (
    <button
      type="button"
      class="qo-rail-item"
      aria-current={nav === current ? 'page' : undefined}
      data-nav={nav}
      onClick={() => onSelect(nav)}
    >
      <Icon name={icon} />
      <span>{label}</span>
      {count !== undefined && count > 0 && <span class="qo-rail-count">{count}</span>}
    </button>
  );
}

export function Rail({ state, controller }: { state: AppState; controller: LibraryController }) {
  const onboarding = state.onboarding === 'needed';
  // While onboarding is shown no rail entry is current; a click leaves it for that view.
  const select = (nav: Nav) => (onboarding ? void leaveOnboardingFor(controller, nav) : controller.navigate(nav));
  const current: Nav | null = onboarding ? null : state.nav;
  return (
    <nav class="qo-rail" aria-label="Sections">
      <div class="qo-brand" aria-hidden="true">
        <span class="qo-brand-mark" />
        quorvane
      </div>
      <RailButton nav="library" current={current} icon="library" label="Library" onSelect={select} />
      <RailButton nav="shared" current={current} icon="shared" label="Shared" onSelect={select} />
      <div class="qo-rail-spacer" />
      <RailButton nav="trash" current={current} icon="trash" label="Trash" count={state.trashTotal} onSelect={select} />
      <RailButton nav="settings" current={current} icon="settings" label="Settings" onSelect={select} />
    </nav>
  );
}

// How long the recording has run: read from the back end whenever it says how the recording
// stands (a pause, a resume, a stall left out of the time), and counted on here in between (not
// while paused).
function useRecordingClock(controller: LibraryController, paused: boolean, told: number): number {
  const base = useRef({ at: Date.now(), elapsed: 0 });
  const [now, setNow] = useState(Date.now());
  const [, setReads] = useState(0);
  useEffect(() => {
    let current = true;
    controller.call('capture_status').then(
      (s) => {
        if (!current) return;
        base.current = { at: Date.now(), elapsed: s.elapsedMs ?? 0 };
        setReads((n) => n + 1);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [controller, paused, told]);
  useEffect(() => {
    if (paused) return;
    const timer = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(timer);
  }, [paused]);
  return paused ? base.current.elapsed : base.current.elapsed + Math.max(0, now - base.current.at);
}

// The recording's own controls, in the window every desktop shows: a desktop without a tray
// shows no other way to pause or stop it. They wrap onto lines of their own in a narrow window
// (a tiling desktop's tile) rather than run past its edge.
export function LiveBanner({ state, controller }: { state: AppState; controller: LibraryController }) {
  const toggle = usePauseToggle(state.paused, state.recStateTold);
  // The time stops at the press of Pause; after Resume it runs once the back end has resumed.
  const elapsed = useRecordingClock(controller, state.paused || toggle.paused, state.recStateTold);
  const run = (cmd: 'capture_stop' | 'capture_cancel' | 'show_companion') => () =>
    void invoke(cmd).catch((e) => controller.toast(errorText(e)));
  const discard = () =>
    controller.ask({
      title: 'Discard this recording?',
      description: 'The recording stops and nothing of it is kept.',
      actionLabel: 'Discard',
      danger: true,
      run: run('capture_cancel'),
    });
  return (
    <div class="qo-banner qo-banner-live" role="status">
      <span class="qo-banner-text">
        {toggle.paused ? 'Recording paused' : 'Recording…'} <span class="qo-banner-clock">{clockText(elapsed)}</span>
        {toggle.refused && (
          <span class="qo-banner-refused" role="alert">
            {' '}
            {toggle.refused.words}: {toggle.refused.why}
          </span>
        )}
      </span>
      <span class="qo-banner-actions">
        <button type="button" class="qo-button" aria-busy={toggle.busy} onClick={toggle.press}>
          {toggle.paused ? 'Resume' : 'Pause'}
        </button>
        <button type="button" class="qo-button qo-button-primary" onClick={run('capture_stop')}>
          Stop
        </button>
        <button type="button" class="qo-button" onClick={discard}>
          Discard
        </button>
        <button type="button" class="qo-link-button" onClick={run('show_companion')}>
          Controls
        </button>
      </span>
    </div>
  );
}

// Said where the record shortcut could not be had (another program holds it), until the user
// has read it: once per launch.
const SHORTCUT_NOTICE_KEY = 'qo-shortcut-refusal-read';

export function shortcutRefusalText(refusal: string, tray: boolean): string {
  const way = tray ? "the tray's menu or the Record button here" : 'the Record button here';
  return `${refusal}, so pressing it does not open the recorder. Open the recorder from ${way}.`;
}

export function ShortcutNotice() {
  const refusal = globalShortcutRefusal();
  const [read, setRead] = useState(() => {
    try {
      return window.sessionStorage.getItem(SHORTCUT_NOTICE_KEY) !== null;
    } catch {
      return false;
    }
  });
  if (refusal === null || read) return null;
  const dismiss = () => {
    try {
      window.sessionStorage.setItem(SHORTCUT_NOTICE_KEY, '1');
    } catch {
      // No session storage: the notice goes for this page only.
    }
    setRead(true);
  };
  return (
    <div class="qo-banner qo-banner-notice" role="status">
      <span class="qo-banner-text">{shortcutRefusalText(refusal, !noTrayOnThisDesktop())}</span>
      <span class="qo-banner-actions">
        <button type="button" class="qo-button" onClick={dismiss}>
          OK
        </button>
      </span>
    </div>
  );
}

// Said once per launch where no panel shows the tray.
const NO_TRAY_NOTICE =
  'No tray on this desktop: pause and stop recordings from this window or its popover. Closing this window quits quorvane.';

function CaptureBanner({ state, controller }: { state: AppState; controller: LibraryController }) {
  if (state.captureFinalizing) {
    return <p class="qo-banner">Finalizing recording… it will appear here when the recorder finishes.</p>;
  }
  if (state.capturePct !== null) {
    return (
      <p class="qo-banner">
        Compressing recording… {state.capturePct}%
        <span class="qo-progress" style={{ ['--qo-pct' as string]: `${state.capturePct}%` }} />
      </p>
    );
  }
  if (state.recPhase === 'recording') {
    return <LiveBanner state={state} controller={controller} />;
  }
  return null;
}

// Why a recording failed or ended by itself, each kept until dismissed.
export function RecordingProblems({ state, controller }: { state: AppState; controller: LibraryController }) {
  if (state.recordingProblems.length === 0) return null;
  return (
    <ul class="qo-problems" aria-label="Recording problems">
      {state.recordingProblems.map((problem) => (
        <li key={problem.id} class="qo-banner qo-banner-problem" role="alert">
          <span class="qo-banner-text">{problem.message}</span>
          <span class="qo-banner-actions">
            <button type="button" class="qo-button" onClick={() => controller.dismissRecordingProblem(problem.id)}>
              Dismiss
            </button>
          </span>
        </li>
      ))}
    </ul>
  );
}

interface UrlJob {
  id?: string;
  url?: string;
  mode?: string;
  title?: string | null;
  state?: string;
}

// How often the list of link imports is read again while one is listed.
const URL_IMPORT_POLL_MS = 1000;

function UrlImports({ state, controller }: { state: AppState; controller: LibraryController }) {
  const jobs = (state.urlImports as UrlJob[]).filter((job) => job && typeof job === 'object');
  const active = jobs.length > 0;
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => void controller.reloadUrlImports(), URL_IMPORT_POLL_MS);
    return () => clearInterval(timer);
  }, [active, controller]);
  if (!active) return null;
  return (
    <ul class="qo-jobs" aria-label="Links being added">
      {jobs.map((job) => {
        const id = job.id ?? '';
        return (
          <li key={id} class="qo-banner qo-url-job" data-state={job.state}>
            <span>{job.title ?? job.url ?? 'Link'}</span>
            <span class="qo-muted">
              {job.state === 'running' ? (job.mode === 'full' ? 'Downloading…' : 'Adding…') : 'Waiting…'}
            </span>
            <button
              type="button"
              class="qo-link-button"
              onClick={() =>
                controller
                  .call('cancel_url_import', { jobId: id })
                  .then(() => controller.reloadUrlImports())
                  .catch((e) => controller.toast(errorText(e)))
              }
            >
              Cancel
            </button>
          </li>
        );
      })}
    </ul>
  );
}

export function LibraryApp() {
  const controller = useMemo(() => new LibraryController({ invoke }), []);
  const state = useStore(controller.store);
  const picker = useRef<HTMLInputElement>(null);
  const dragDepth = useRef(0);

  useEffect(() => {
    const stop = connectEventHub({ controller, invoke, listen });
    // The back end has set what it knows of the desktop before it answers the first call.
    void startMainWindow(controller, invoke, document.visibilityState === 'visible').finally(() => {
      if (noTrayNoticeDue()) controller.toast(NO_TRAY_NOTICE);
    });
    return stop;
  }, [controller]);

  // A quit while a recording runs is asked here, wherever it came from (the close button without
  // a tray, Ctrl+Q, the popover, the palette).
  useEffect(
    () =>
      listen('app:confirm-quit', () =>
        controller.ask({
          title: 'Stop the recording and quit?',
          description: 'The recording stops and is saved to the library, then quorvane quits.',
          actionLabel: 'Stop and quit',
          danger: false,
          run: () => void confirmQuit().catch((e) => controller.toast(errorText(e))),
        }),
      ),
    [controller],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const s = controller.state;
      const action = keyAction(s, {
        key: event.key,
        ctrlKey: event.ctrlKey,
        metaKey: event.metaKey,
        altKey: event.altKey,
        typing: isTyping(event.target),
      });
      if (action.type === 'none') return;
      event.preventDefault();
      const set = controller.store.set;
      switch (action.type) {
        case 'toggle-palette':
          set({ palette: !s.palette });
          break;
        case 'open-settings':
          controller.navigate('settings');
          break;
        case 'toggle-shortcuts':
          set({ shortcuts: !s.shortcuts });
          break;
        case 'countdown':
          void emit('countdown:action', { action: action.action }).catch(() => {});
          break;
        case 'close':
          switch (action.what) {
            case 'confirm':
              set({ confirm: null });
              break;
            case 'add-link':
              set({ addLink: false });
              break;
            case 'add-url':
              set({ addUrl: false });
              break;
            case 'palette':
              set({ palette: false });
              break;
            case 'shortcuts':
              set({ shortcuts: false });
              break;
            case 'new-menu':
              set({ newMenu: false });
              break;
            case 'renaming':
              set({ renamingId: null });
              break;
            case 'countdown':
              void emit('countdown:action', { action: 'cancel' }).catch(() => {});
              break;
            case 'editor':
              controller.closeEditor();
              break;
            case 'clip':
              controller.closeClip();
              break;
            case 'drawer':
              set({ recPhase: 'idle' });
              break;
          }
          break;
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [controller]);

  // Menus close on Esc too, without taking the key from the list above.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      const s = controller.state;
      // A confirmation over the tags dialog takes the key alone.
      if (s.confirm) return;
      if (s.menu || s.prefsMenu || s.tagPickerFor || s.tagEditorOpen) {
        controller.store.set({ menu: null, prefsMenu: false, tagPickerFor: null, tagEditorOpen: false });
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [controller]);

  const importPicked = (files: FileList | null) => {
    const paths = pathsFromFiles(files);
    if (files && files.length > 0 && paths.length === 0) {
      controller.toast("Import failed: this window can't see where picked files are — drop them on the window instead");
      return;
    }
    void controller.importPaths(paths);
  };

  // The windowed shell offers a native open dialog that yields paths; elsewhere (a browser on the
  // test bridge) the page's own picker is all there is.
  const openPicker = async () => {
    let paths: string[] | null;
    try {
      paths = await invoke('plugin:dialog|open', { multiple: true, title: 'Import media' });
    } catch {
      picker.current?.click();
      return;
    }
    if (paths && paths.length > 0) void controller.importPaths(paths);
  };
  const detail = state.detailId !== null ? controller.item(state.detailId) : undefined;

  return (
    <main
      class="qo-view qo-view-library"
      onDragEnter={(e) => {
        if (!e.dataTransfer?.types.includes('Files') && !e.dataTransfer?.types.includes('text/uri-list')) return;
        dragDepth.current++;
        controller.store.set({ dragging: true });
      }}
      onDragOver={(e) => {
        if (state.dragging) e.preventDefault();
      }}
      onDragLeave={() => {
        dragDepth.current = Math.max(0, dragDepth.current - 1);
        if (dragDepth.current === 0) controller.store.set({ dragging: false });
      }}
      onDrop={(e) => {
        e.preventDefault();
        dragDepth.current = 0;
        controller.store.set({ dragging: false });
        const paths = droppedPaths(e.dataTransfer);
        if (paths.length === 0) {
          controller.toast("Import failed: the dropped items aren't files on this computer");
          return;
        }
        void controller.importPaths(paths);
      }}
    >
      <h1 class="qo-view-title qo-visually-hidden">library</h1>
      <ErrorBoundary label="The app" actionLabel="Reload" onAction={() => window.location.reload()}>
        <div class="qo-frame">
          <Rail state={state} controller={controller} />
          <div class="qo-content">
            <RecordingProblems state={state} controller={controller} />
            <ShortcutNotice />
            {/* Above every view: a recording can be paused and stopped from wherever the window is. */}
            <CaptureBanner state={state} controller={controller} />
            {state.onboarding === 'needed' ? (
              <OnboardingView state={state} controller={controller} />
            ) : state.nav === 'settings' ? (
              <SettingsView state={state} controller={controller} />
            ) : state.detailId !== null ? (
              <ErrorBoundary label="This clip" actionLabel="Back to library" onAction={() => controller.closeClip()}>
                {state.editorId !== null && detail ? (
                  <EditorView item={detail} state={state} controller={controller} />
                ) : (
                  <ClipPage item={detail} atMs={state.detailAtMs} state={state} controller={controller} />
                )}
              </ErrorBoundary>
            ) : (
              <>
                <Header state={state} controller={controller} onImport={openPicker} />
                {state.recPhase === 'drawer' && <RecordDrawer state={state} controller={controller} />}
                <UrlImports state={state} controller={controller} />
                <FilterBar state={state} controller={controller} />
                <div class="qo-scroll">
                  <LibraryList state={state} controller={controller} onImport={openPicker} />
                </div>
              </>
            )}
          </div>
        </div>
        <input
          ref={picker}
          type="file"
          multiple
          accept="video/*,audio/*,image/*"
          class="qo-visually-hidden"
          tabIndex={-1}
          aria-hidden="true"
          onChange={(e) => {
            const input = e.target as HTMLInputElement;
            importPicked(input.files);
            input.value = '';
          }}
        />
        <CardMenu state={state} controller={controller} />
        {state.dragging && (
          <div class="qo-drop-overlay" aria-hidden="true">
            <Icon name="upload" size={32} />
            <span>Drop to import</span>
          </div>
        )}
        {state.tagPickerFor !== null && (
          <TagPicker controller={controller} mediaId={state.tagPickerFor} onClose={() => controller.store.set({ tagPickerFor: null })} />
        )}
        {state.tagEditorOpen && state.tagPickerFor === null && (
          <TagPicker controller={controller} mediaId={null} onClose={() => controller.store.set({ tagEditorOpen: false })} />
        )}
        {state.addUrl && <AddUrlDialog controller={controller} onClose={() => controller.store.set({ addUrl: false })} />}
        {state.addLink && <AddLinkDialog controller={controller} onClose={() => controller.store.set({ addLink: false })} />}
        {state.palette && <Palette controller={controller} onClose={() => controller.store.set({ palette: false })} onImport={() => void openPicker()} />}
        {state.shortcuts && <ShortcutsOverlay onClose={() => controller.store.set({ shortcuts: false })} />}
        {state.confirm && (
          <ConfirmDialog
            confirm={state.confirm}
            onCancel={() => controller.store.set({ confirm: null })}
            onConfirm={() => void controller.confirmAction()}
          />
        )}
        <ToastView toast={state.toast} onPress={() => controller.toaster.press()} onHide={() => controller.toaster.hide()} />
      </ErrorBoundary>
    </main>
  );
}
