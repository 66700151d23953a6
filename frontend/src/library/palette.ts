// The command palette's list: what the main window can do from where it is, then every item of
// the library to jump to. Both are matched word by word against what the user typed.
import { requestQuit } from '../quit';
import { chooseTheme } from '../theme_switch';
import type { LibraryController } from './controller';
import type { AppState, Nav } from './state';

export interface PaletteAction {
  id: string;
  label: string;
  // Commands the action needs; it is left out when this build lacks one.
  needs: string[];
  run: () => void;
}

export interface PaletteContext {
  controller: LibraryController;
  importFiles: () => void;
}

// Every word typed must occur in the text, in any order and case.
export function matchesQuery(text: string, query: string): boolean {
  const words = query.toLocaleLowerCase().split(/\s+/).filter((w) => w !== '');
  const haystack = text.toLocaleLowerCase();
  return words.every((w) => haystack.includes(w));
}

export function paletteActions(state: AppState, { controller, importFiles }: PaletteContext): PaletteAction[] {
  const set = controller.store.set;
  const actions: PaletteAction[] = [];
  const add = (id: string, label: string, run: () => void, needs: string[] = []) => actions.push({ id, label, run, needs });
  const clip = state.detailId !== null ? controller.item(state.detailId) : undefined;

  if (clip && state.nav !== 'trash') {
    if (state.editorId === null && (clip.kind === 'video' || clip.kind === 'audio') && !clip.mediaMissing && !clip.remotePlayback) {
      add('clip-edit', 'Edit this clip', () => controller.openEditor(clip.id), ['get_edits']);
    }
    if (state.shares[clip.id]) add('clip-copy-link', 'Copy the share link of this clip', () => void controller.copyShareLink(clip.id));
    else add('clip-share', 'Share this clip', () => void controller.share(clip.id), ['share_media']);
    add('clip-copy-id', 'Copy the ID of this clip', () => void controller.copyId(clip.id));
    add('clip-copy-transcript', 'Copy the transcript of this clip', () => void controller.copyTranscript(clip.id), ['get_transcript']);
    add('clip-trash', 'Move this clip to the trash', () => controller.trash(clip.id), ['trash_media']);
  }
  if (state.recPhase !== 'recording' && state.recPhase !== 'countdown') {
    const record = (source: AppState['recSource']) => () =>
      set({ recPhase: 'drawer', recSource: source, detailId: null, editorId: null, nav: state.nav === 'settings' ? 'library' : state.nav });
    add('record-screen', 'New screen recording', record('screen'), ['capture_start']);
    add('record-camera', 'New camera recording', record('camera'), ['capture_start']);
    add('record-audio', 'New audio recording', record('audio'), ['capture_start']);
  }
  add('add-url', 'Add from URL', () => set({ addUrl: true }), ['import_from_url']);
  add('add-link', 'Add a shared link', () => set({ addLink: true }), ['add_shared_link']);
  add('import', 'Import files…', importFiles, ['import_media']);
  const go: [Nav, string][] = [
    ['library', 'Go to Library'],
    ['shared', 'Go to Shared'],
    ['trash', 'Go to Trash'],
    ['settings', 'Open Settings'],
  ];
  for (const [nav, label] of go) if (nav !== state.nav || state.detailId !== null) add(`nav-${nav}`, label, () => controller.navigate(nav));
  if (state.nav === 'trash' && state.trashTotal > 0) add('empty-trash', 'Empty the trash', () => controller.emptyTrash(), ['empty_trash']);
  add('shortcuts', 'Keyboard shortcuts', () => set({ shortcuts: true }));
  add('theme-system', 'Theme: follow the system', () => chooseTheme('system'));
  add('theme-light', 'Theme: light', () => chooseTheme('light'));
  add('theme-dark', 'Theme: dark', () => chooseTheme('dark'));
  add('quit', 'Quit quorvane', () => void requestQuit().catch(() => undefined), ['quit_app']);
  return actions;
}
