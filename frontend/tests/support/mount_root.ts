import { render } from 'preact';
import { afterEach, beforeEach } from 'vitest';

// An element in the document for each test of the suite, emptied and removed after it.
export function mountRoot(): () => HTMLElement {
  let root: HTMLElement | null = null;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.appendChild(root);
  });
  afterEach(() => {
    if (root) {
      render(null, root);
      root.remove();
    }
    root = null;
  });
  return () => {
    if (!root) throw new Error('mountRoot: used outside a test');
    return root;
  };
}
