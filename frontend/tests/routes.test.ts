import { describe, expect, it } from 'vitest';
import { parseRoute, routeTitle, windowLabelFor, WINDOW_LABELS } from '../src/routes';

describe('parseRoute', () => {
  it.each([
    ['', { name: 'library' }],
    ['#', { name: 'library' }],
    ['library', { name: 'library' }],
    ['no-such-view', { name: 'library' }],
    ['popover', { name: 'popover' }],
    ['notes', { name: 'notes' }],
    ['record-controls', { name: 'record-controls' }],
    ['region-select', { name: 'region-select', displayId: null }],
    ['region-select/2', { name: 'region-select', displayId: 2 }],
    ['region-select/0', { name: 'region-select', displayId: 0 }],
    ['region-select/abc', { name: 'region-select', displayId: null }],
    ['region-select/1.5', { name: 'region-select', displayId: null }],
    ['camera-bubble', { name: 'camera-bubble', rectangular: false }],
    ['camera-bubble/rect', { name: 'camera-bubble', rectangular: true }],
    ['camera-bubble/Rect', { name: 'camera-bubble', rectangular: false }],
    ['record-frame', { name: 'record-frame', mode: 'selecting' }],
    ['record-frame/recording', { name: 'record-frame', mode: 'recording' }],
    ['record-frame/paused', { name: 'record-frame', mode: 'paused' }],
    ['record-frame/stopped', { name: 'record-frame', mode: 'selecting' }],
    ['countdown', { name: 'countdown', start: 3 }],
    ['#countdown/5', { name: 'countdown', start: 5 }],
    ['countdown/1', { name: 'countdown', start: 1 }],
    ['countdown/0', { name: 'countdown', start: 3 }],
    ['countdown/-2', { name: 'countdown', start: 3 }],
    ['countdown/2.5', { name: 'countdown', start: 3 }],
    ['countdown/ten', { name: 'countdown', start: 3 }],
    ['record-confirm', { name: 'record-confirm', action: 'discard' }],
    ['record-confirm/restart', { name: 'record-confirm', action: 'restart' }],
    ['record-confirm/discard', { name: 'record-confirm', action: 'discard' }],
    ['record-confirm/whatever', { name: 'record-confirm', action: 'discard' }],
    ['record-confirm/re%73tart', { name: 'record-confirm', action: 'restart' }],
    ['meeting-banner', { name: 'meeting-banner', label: 'Meeting detected' }],
    ['meeting-banner/', { name: 'meeting-banner', label: 'Meeting detected' }],
    ['meeting-banner/Zoom%20call%20%E2%80%94%20Caf%C3%A9', { name: 'meeting-banner', label: 'Zoom call — Café' }],
    ['meeting-banner/a%2Fb', { name: 'meeting-banner', label: 'a/b' }],
    ['meeting-banner/100%', { name: 'meeting-banner', label: '100%' }],
  ])('%j', (fragment, expected) => {
    expect(parseRoute(fragment)).toEqual(expected);
  });
});

describe('window labels and titles', () => {
  it('gives each route the label of the window that shows it', () => {
    expect(WINDOW_LABELS).toEqual({
      library: 'main',
      popover: 'popover',
      'region-select': 'region-select',
      'camera-bubble': 'camera-bubble',
      'record-frame': 'record-frame',
      countdown: 'countdown',
      notes: 'notepad',
      'record-controls': 'record-controls',
      'record-confirm': 'record-confirm',
      'meeting-banner': 'meeting-banner',
    });
    expect(windowLabelFor(parseRoute('notes'))).toBe('notepad');
    expect(windowLabelFor(parseRoute(''))).toBe('main');
  });

  it.each([
    ['', 'library'],
    ['countdown/5', 'countdown 5'],
    ['countdown/0', 'countdown 3'],
    ['region-select', 'region-select'],
    ['region-select/7', 'region-select 7'],
    ['camera-bubble/rect', 'camera-bubble rect'],
    ['record-confirm/x', 'record-confirm discard'],
    ['meeting-banner/Standup%20sync', 'meeting-banner Standup sync'],
  ])('titles %j as %j', (fragment, title) => {
    expect(routeTitle(parseRoute(fragment))).toBe(title);
  });
});
