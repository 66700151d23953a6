// The window's live theme: switching stops following the previous choice, and every other open
// window (the popover and the overlays included) takes the new choice at once.
import { emit, listen } from './ipc';
import { writeTheme, type ThemeChoice } from './storage';
import { applyTheme } from './theme';

let stopFollowing: (() => void) | null = null;

const CHOICES: readonly ThemeChoice[] = ['light', 'dark', 'system'];

// Takes over the follower that page preparation started at load.
export function adoptThemeFollower(stop: () => void): void {
  stopFollowing = stop;
}

function follow(choice: ThemeChoice, root: HTMLElement): void {
  stopFollowing?.();
  stopFollowing = applyTheme(choice, root);
}

export function chooseTheme(choice: ThemeChoice, root: HTMLElement = document.documentElement): void {
  writeTheme(choice);
  follow(choice, root);
  void emit('theme:changed', { theme: choice }).catch(() => undefined);
}

// Applies the choice another window made. `fixed`: this window keeps its own theme (the
// countdown is always dark). Returns the function that stops listening.
export function followThemeChanges(fixed: boolean, root: HTMLElement = document.documentElement): () => void {
  if (fixed) return () => {};
  return listen('theme:changed', (payload) => {
    // The window that chose hears its own choice too: applying it again changes nothing.
    const choice = CHOICES.find((c) => c === payload?.theme);
    if (choice) follow(choice, root);
  });
}
