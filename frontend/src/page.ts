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

// Without a compositing manager a window's see-through parts are painted black: the shell says
// so (window.__QO_COMPOSITED__ false, set again when a manager starts or stops), and the root is
// marked data-composited="false" for the style sheet to draw square corners and no shadows. A
// page the shell says nothing to (a browser) is left as it is.
export function followCompositing(doc: Document = document, target: Window = window): void {
  const root = doc.documentElement;
  const apply = (value: unknown) => {
    if (value === false) root.setAttribute('data-composited', 'false');
    else root.removeAttribute('data-composited');
  };
  const holder = target as unknown as { __QO_COMPOSITED__?: unknown };
  let current = holder.__QO_COMPOSITED__;
  apply(current);
  Object.defineProperty(holder, '__QO_COMPOSITED__', {
    configurable: true,
    get: () => current,
    set: (value: unknown) => {
      current = value;
      apply(value);
    },
  });
}
