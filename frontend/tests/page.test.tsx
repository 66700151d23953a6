import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { App } from '../src/app';
import { preparePage } from '../src/page';
import { parseRoute } from '../src/routes';
import { applyTheme } from '../src/theme';
import { followThemeChanges } from '../src/theme_switch';

// A controllable prefers-color-scheme query, as the platform would report it.
function fakeColorScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.stubGlobal('matchMedia', (q: string) => {
    expect(q).toBe('(prefers-color-scheme: dark)');
    return query;
  });
  return {
    set(next: boolean) {
      dark = next;
      listeners.forEach((fn) => fn());
    },
    listenerCount: () => listeners.size,
  };
}

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
  document.documentElement.removeAttribute('data-route');
  document.documentElement.style.zoom = '';
  document.body.removeAttribute('data-route');
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('preparePage', () => {
  it('marks html and body with the route and applies the stored theme and text size', () => {
    fakeColorScheme(false);
    localStorage.setItem('qo-theme', 'dark');
    localStorage.setItem('qo-text-size', '1.25');
    preparePage(parseRoute('popover'));
    expect(document.documentElement.getAttribute('data-route')).toBe('popover');
    expect(document.body.getAttribute('data-route')).toBe('popover');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.documentElement.style.zoom).toBe('1.25');
  });

  it('always uses the dark theme for the countdown', () => {
    fakeColorScheme(false);
    localStorage.setItem('qo-theme', 'light');
    preparePage(parseRoute('countdown/5'));
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    expect(document.body.getAttribute('data-route')).toBe('countdown');
  });

  it('treats an unknown text size as 100%', () => {
    fakeColorScheme(false);
    localStorage.setItem('qo-text-size', '1.3');
    preparePage(parseRoute(''));
    expect(document.documentElement.style.zoom).toBe('1');
    expect(document.documentElement.getAttribute('data-route')).toBe('library');
  });
});

describe('applyTheme', () => {
  it('follows the platform preference live for "system" until stopped', () => {
    const platform = fakeColorScheme(false);
    const stop = applyTheme('system');
    const theme = () => document.documentElement.getAttribute('data-theme');
    expect(theme()).toBe('light');
    platform.set(true);
    expect(theme()).toBe('dark');
    platform.set(false);
    expect(theme()).toBe('light');
    stop();
    expect(platform.listenerCount()).toBe(0);
    platform.set(true);
    expect(theme()).toBe('light');
  });

  it('ignores the platform preference for an explicit choice', () => {
    const platform = fakeColorScheme(true);
    applyTheme('light');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    expect(platform.listenerCount()).toBe(0);
  });
});

describe('followThemeChanges', () => {
  // What the shell does with an event another window sent.
  const arrives = (theme: unknown) =>
    (window as unknown as { __qoDispatchEvent: (n: string, p: unknown) => void }).__qoDispatchEvent('theme:changed', { theme });

  it('applies a theme chosen in another window at once, and the countdown keeps its dark', () => {
    const scheme = fakeColorScheme(false);
    const cases: { fixed: boolean; events: unknown[]; want: string }[] = [
      { fixed: false, events: ['dark'], want: 'dark' },
      { fixed: false, events: ['dark', 'light'], want: 'light' },
      { fixed: false, events: ['dark', 'nonsense'], want: 'dark' },
      { fixed: true, events: ['light'], want: 'dark' },
    ];
    for (const c of cases) {
      const root = document.documentElement;
      root.setAttribute('data-theme', c.fixed ? 'dark' : 'light');
      const stop = followThemeChanges(c.fixed, root);
      c.events.forEach(arrives);
      expect(root.getAttribute('data-theme'), JSON.stringify(c)).toBe(c.want);
      stop();
    }
    // "system" follows the platform from then on, as the choosing window does.
    const stop = followThemeChanges(false);
    arrives('system');
    expect(document.documentElement.getAttribute('data-theme')).toBe('light');
    scheme.set(true);
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    stop();
  });
});

describe('App', () => {
  it.each([['', 'library']])('renders the stand-in view of %j', (fragment, heading) => {
    const root = document.getElementById('root')!;
    render(<App route={parseRoute(fragment)} />, root);
    expect(root.querySelector('h1')?.textContent).toBe(heading);
    expect(root.querySelector('main')?.className).toContain('qo-view');
    render(null, root);
  });

  it('renders the meeting banner with the label its route carries', () => {
    const root = document.getElementById('root')!;
    render(<App route={parseRoute('meeting-banner/Weekly%20review')} />, root);
    expect(root.querySelector('.qo-meeting-label')?.textContent).toBe('Weekly review');
    expect(root.querySelector('.qo-meeting-now')?.textContent).toBe('Now');
    expect([...root.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Record', 'Dismiss', 'Collapse']);
    render(null, root);
  });

  it('renders the countdown with the number its route carries', () => {
    const root = document.getElementById('root')!;
    render(<App route={parseRoute('countdown/5')} />, root);
    expect(root.querySelector('[data-testid="countdown-number"]')?.textContent).toBe('5');
    render(null, root);
  });
});
