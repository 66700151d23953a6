import { describe, expect, it } from 'vitest';
import { escapeTarget, keyAction } from '../../src/library/keyboard';
import { initialState, type AppState } from '../../src/library/state';

const state = (patch: Partial<AppState> = {}): AppState => ({ ...initialState(), ...patch });
const confirm = { title: 't', description: 'd', actionLabel: 'a', danger: true, run: () => {} };

describe('Esc closes the first open thing', () => {
  it.each([
    [{ confirm, addLink: true, palette: true }, 'confirm'],
    [{ addLink: true, addUrl: true }, 'add-link'],
    [{ addUrl: true, palette: true }, 'add-url'],
    [{ palette: true, shortcuts: true }, 'palette'],
    [{ shortcuts: true, newMenu: true }, 'shortcuts'],
    [{ newMenu: true, renamingId: 'm1' }, 'new-menu'],
    [{ renamingId: 'm1', recPhase: 'countdown' as const }, 'renaming'],
    [{ recPhase: 'countdown' as const, detailId: 'm1', editorId: 'm1' }, 'countdown'],
    [{ detailId: 'm1', editorId: 'm1' }, 'editor'],
    [{ detailId: 'm1' }, 'clip'],
    [{ recPhase: 'drawer' as const }, 'drawer'],
    [{}, null],
  ])('%j → %s', (patch, target) => {
    expect(escapeTarget(state(patch))).toBe(target);
    expect(keyAction(state(patch), { key: 'Escape', typing: true })).toEqual(target ? { type: 'close', what: target } : { type: 'none' });
  });
});

describe('other keys', () => {
  it.each([
    ['Ctrl-K toggles the palette', {}, { key: 'k', ctrlKey: true }, 'toggle-palette'],
    ['⌘K too', {}, { key: 'K', metaKey: true }, 'toggle-palette'],
    ['Ctrl-, opens settings', {}, { key: ',', ctrlKey: true }, 'open-settings'],
    ['? toggles the shortcuts', {}, { key: '?' }, 'toggle-shortcuts'],
    ['typing in a field is left alone', {}, { key: '?', typing: true }, 'none'],
    ['Ctrl-K while typing is left alone', {}, { key: 'k', ctrlKey: true, typing: true }, 'none'],
    ['a confirmation swallows shortcuts', { confirm }, { key: 'k', ctrlKey: true }, 'none'],
    ['the add-link dialog swallows shortcuts', { addLink: true }, { key: '?' }, 'none'],
    ['space outside a countdown does nothing', {}, { key: ' ' }, 'none'],
    ['plain k does nothing', {}, { key: 'k' }, 'none'],
  ])('%s', (_name, patch, input, type) => {
    expect(keyAction(state(patch), input).type).toBe(type);
  });

  it.each([
    [' ', 'toggle'],
    ['s', 'skip'],
    ['S', 'skip'],
  ])('during a countdown %j sends %s', (key, action) => {
    expect(keyAction(state({ recPhase: 'countdown' }), { key })).toEqual({ type: 'countdown', action });
  });
});
