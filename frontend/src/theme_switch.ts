// The window's live theme: switching stops following the previous choice.
import { writeTheme, type ThemeChoice } from './storage';
import { applyTheme } from './theme';

let stopFollowing: (() => void) | null = null;

// Takes over the follower that page preparation started at load.
export function adoptThemeFollower(stop: () => void): void {
  stopFollowing = stop;
}

export function chooseTheme(choice: ThemeChoice, root: HTMLElement = document.documentElement): void {
  writeTheme(choice);
  stopFollowing?.();
  stopFollowing = applyTheme(choice, root);
}
