// Theme and text size, applied to the html element.
import type { ThemeChoice, TextSize } from './storage';

const DARK_QUERY = '(prefers-color-scheme: dark)';

function prefersDark(): boolean {
  try {
    return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
  } catch {
    return false;
  }
}

export function resolveTheme(choice: ThemeChoice): 'light' | 'dark' {
  if (choice === 'system') return prefersDark() ? 'dark' : 'light';
  return choice;
}

// Sets data-theme now and, for "system", again whenever the platform preference
// changes. Returns the function that stops following it.
export function applyTheme(choice: ThemeChoice, root: HTMLElement = document.documentElement): () => void {
  const apply = () => root.setAttribute('data-theme', resolveTheme(choice));
  apply();
  if (choice !== 'system' || typeof window.matchMedia !== 'function') return () => {};
  let query: MediaQueryList;
  try {
    query = window.matchMedia(DARK_QUERY);
  } catch {
    return () => {};
  }
  query.addEventListener('change', apply);
  return () => query.removeEventListener('change', apply);
}

export function applyTextSize(size: TextSize, root: HTMLElement = document.documentElement): void {
  root.style.zoom = String(size);
}

export function textSizePercent(size: TextSize): string {
  return `${Math.round(size * 100)}%`;
}
