// The fragment of the page URL decides which view a window shows.

export type RecordFrameMode = 'selecting' | 'recording' | 'paused';
export type ConfirmAction = 'discard' | 'restart';

export type Route =
  | { name: 'library' }
  | { name: 'popover' }
  | { name: 'region-select'; displayId: number | null }
  | { name: 'camera-bubble'; rectangular: boolean }
  | { name: 'record-frame'; mode: RecordFrameMode }
  | { name: 'countdown'; start: number }
  | { name: 'notes' }
  | { name: 'record-controls' }
  | { name: 'record-confirm'; action: ConfirmAction }
  | { name: 'meeting-banner'; label: string };

export type RouteName = Route['name'];

// The window label the back end gives the window that shows each route.
export const WINDOW_LABELS: Readonly<Record<RouteName, string>> = {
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
};

export const DEFAULT_COUNTDOWN_START = 3;
export const DEFAULT_MEETING_LABEL = 'Meeting detected';

const RECORD_FRAME_MODES: readonly RecordFrameMode[] = ['selecting', 'recording', 'paused'];

function isRouteName(name: string): name is RouteName {
  return Object.prototype.hasOwnProperty.call(WINDOW_LABELS, name);
}

// Whole decimal integers only: "2.5", "1e3", " 4" and "" are not integers here.
function parseInteger(text: string | undefined): number | null {
  if (text === undefined || !/^\d+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : null;
}

function decodeLabel(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    // A malformed escape is shown as written rather than losing the banner.
    return text;
  }
}

// `fragment` is the part after "#", with or without the "#" itself.
export function parseRoute(fragment: string): Route {
  const text = fragment.startsWith('#') ? fragment.slice(1) : fragment;
  const segments = text.split('/');
  const first = segments[0] ?? '';
  const param = segments.length > 1 ? segments[1] : undefined;
  // An unknown route shows the main window's view rather than a blank page.
  const name: RouteName = first === '' || !isRouteName(first) ? 'library' : first;

  switch (name) {
    case 'region-select':
      return { name, displayId: parseInteger(param) };
    case 'camera-bubble':
      return { name, rectangular: param === 'rect' };
    case 'record-frame':
      return {
        name,
        mode: RECORD_FRAME_MODES.includes(param as RecordFrameMode) ? (param as RecordFrameMode) : 'selecting',
      };
    case 'countdown': {
      const start = parseInteger(param);
      return { name, start: start !== null && start >= 1 ? start : DEFAULT_COUNTDOWN_START };
    }
    case 'record-confirm':
      // The back end percent-encodes the action so that it stays one segment.
      return { name, action: param !== undefined && decodeLabel(param) === 'restart' ? 'restart' : 'discard' };
    case 'meeting-banner': {
      const label = param === undefined || param === '' ? '' : decodeLabel(param);
      return { name, label: label === '' ? DEFAULT_MEETING_LABEL : label };
    }
    default:
      return { name } as Route;
  }
}

export function windowLabelFor(route: Route): string {
  return WINDOW_LABELS[route.name];
}

// The heading of the stand-in view until each window gets its real one.
export function routeTitle(route: Route): string {
  switch (route.name) {
    case 'region-select':
      return route.displayId === null ? route.name : `${route.name} ${route.displayId}`;
    case 'camera-bubble':
      return `${route.name} ${route.rectangular ? 'rect' : 'round'}`;
    case 'record-frame':
      return `${route.name} ${route.mode}`;
    case 'countdown':
      return `${route.name} ${route.start}`;
    case 'record-confirm':
      return `${route.name} ${route.action}`;
    case 'meeting-banner':
      return `${route.name} ${route.label}`;
    default:
      return route.name;
  }
}
