// What every window does once at load, before its view renders.
import type { Route } from './routes';
import { readTextSize, readTheme } from './storage';
import { applyTextSize, applyTheme } from './theme';

// Marks the document with its route (style sheets key on it) and applies the
// theme and text size. The countdown floats over any desktop and is always dark.
export function preparePage(route: Route, doc: Document = document): () => void {
  const root = doc.documentElement;
  root.setAttribute('data-route', route.name);
  doc.body.setAttribute('data-route', route.name);
  applyTextSize(readTextSize(), root);
  return applyTheme(route.name === 'countdown' ? 'dark' : readTheme(), root);
}
