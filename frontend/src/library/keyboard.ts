// Keys of the main window. Decides what a key press does; the frame carries it out.
import type { AppState } from './state';

export type KeyAction =
  | { type: 'close'; what: CloseTarget }
  | { type: 'toggle-palette' }
  | { type: 'open-settings' }
  | { type: 'toggle-shortcuts' }
  | { type: 'countdown'; action: 'toggle' | 'skip' }
  | { type: 'none' };

export type CloseTarget =
  | 'confirm'
  | 'add-link'
  | 'add-url'
  | 'palette'
  | 'shortcuts'
  | 'new-menu'
  | 'renaming'
  | 'countdown'
  | 'editor'
  | 'clip'
  | 'drawer';

export interface KeyInput {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  // The key went to a text field.
  typing?: boolean;
}

// Esc closes the first open thing, in this order.
export function escapeTarget(s: AppState): CloseTarget | null {
  if (s.confirm) return 'confirm';
  if (s.addLink) return 'add-link';
  if (s.addUrl) return 'add-url';
  if (s.palette) return 'palette';
  if (s.shortcuts) return 'shortcuts';
  if (s.newMenu) return 'new-menu';
  if (s.renamingId !== null) return 'renaming';
  if (s.recPhase === 'countdown') return 'countdown';
  if (s.editorId !== null) return 'editor';
  if (s.detailId !== null) return 'clip';
  if (s.recPhase === 'drawer') return 'drawer';
  return null;
}

const NONE: KeyAction = { type: 'none' };

export function keyAction(s: AppState, input: KeyInput): KeyAction {
  if (input.key === 'Escape') {
    const what = escapeTarget(s);
    return what ? { type: 'close', what } : NONE;
  }
  // Only Esc gets through while typing or while a confirmation or the add-link dialog is open.
  if (input.typing || s.confirm || s.addLink) return NONE;
  const command = input.ctrlKey === true || input.metaKey === true;
  if (command && !input.altKey && input.key.toLowerCase() === 'k') return { type: 'toggle-palette' };
  if (command && !input.altKey && input.key === ',') return { type: 'open-settings' };
  if (command || input.altKey) return NONE;
  if (input.key === '?') return { type: 'toggle-shortcuts' };
  if (s.recPhase === 'countdown') {
    if (input.key === ' ') return { type: 'countdown', action: 'toggle' };
    if (input.key === 's' || input.key === 'S') return { type: 'countdown', action: 'skip' };
  }
  return NONE;
}

export const GLOBAL_SHORTCUT_ACTION = 'Open the recorder from anywhere';

// Linux keys: Ctrl stands where a Mac has ⌘. The global shortcut is listed only once the shell
// has registered it (shortcutRows).
export const SHORTCUTS: readonly { group: string; keys: readonly [string, string][] }[] = [
  {
    group: 'Everywhere',
    keys: [
      ['Ctrl K', 'Command palette'],
      ['Ctrl ,', 'Settings'],
      ['esc', 'Close / dismiss'],
      ['?', 'This overlay'],
    ],
  },
  {
    group: 'Player',
    keys: [
      ['space', 'Play / pause'],
      ['← →', 'Back / forward 5s'],
      ['M', 'Mute'],
      ['F', 'Fullscreen'],
    ],
  },
  {
    group: 'Editor',
    keys: [
      ['space', 'Play / pause'],
      ['S', 'Split at playhead'],
      ['← →', 'Nudge 1s'],
      ['⇧← ⇧→', 'Nudge 5s'],
    ],
  },
];

// The overlay's rows, with the global shortcut first among those of 'Everywhere' when there is one.
export function shortcutRows(globalShortcut: string | null): typeof SHORTCUTS {
  if (globalShortcut === null) return SHORTCUTS;
  return SHORTCUTS.map((group, i) =>
    i === 0 ? { ...group, keys: [group.keys[0], [globalShortcut, GLOBAL_SHORTCUT_ACTION], ...group.keys.slice(1)] } : group,
  );
}
