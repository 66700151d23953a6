// Type-checked by the suite (frontend_typecheck), never run: each marked line must fail to
// type-check, so names that are not in the back end's tables are caught before a build ships.
import { emit, invoke, listen } from '../src/ipc';

export function misspeltNamesAreRejected(): void {
  // @ts-expect-error a command name the index does not hold
  void invoke('list_mediaa');
  // @ts-expect-error names are exact: no case folding
  void invoke('List_Media');
  // @ts-expect-error an event the catalogue does not hold
  listen('library:chnaged', () => {});
  // @ts-expect-error nor may a page emit one
  void emit('countdown:actoin');
  // The real names pass.
  void invoke('list_media');
  void invoke('plugin:dialog|open', { multiple: true });
  listen('library:changed', () => {});
  void emit('countdown:action', { action: 'cancel' });
}

// Arguments and payloads are the back end's too: a key or text its reader does not take, a
// value of the wrong type, a missing required key or a payload of the wrong shape fails here.
export function argumentsTheBackEndDoesNotReadAreRejected(): void {
  // @ts-expect-error an area is a display recording with a region, not a mode of its own
  void invoke('capture_start', { mode: 'region' });
  // @ts-expect-error a misnamed key is never read by the back end
  void invoke('capture_start', { mode: 'window', windowID: 3 });
  // @ts-expect-error a window id is a number
  void invoke('capture_start', { mode: 'window', windowId: '3' });
  // @ts-expect-error the title is required
  void invoke('rename_media', { id: 'a' });
  // @ts-expect-error a command without arguments takes none
  void invoke('capture_stop', { now: true });
  // @ts-expect-error the region's four fractions are numbers
  listen('capture:region-selected', (p: { displayId: number | null; region: string }) => void p);
  // @ts-expect-error the popover's visibility is a boolean
  void emit('popover:visible', { visible: true });
  // The back end's forms pass.
  void invoke('capture_start', { mode: 'display', displayId: 1, region: { x: 0, y: 0, width: 0.5, height: 0.5 } });
  void invoke('capture_start', { mode: 'window', windowId: 0, captureDevtools: true });
  void invoke('rename_media', { id: 'a', title: 'b' });
  void invoke('capture_stop');
  listen('capture:region-selected', (p) => void p.region.width);
  void emit('popover:visible', true);
}

// Replies are typed from the shapes the back end declares for them: a reply used as another
// type, a key it does not send, or a value where it answers nothing fails here.
export async function repliesUsedAsTheWrongTypeAreRejected(): Promise<void> {
  // @ts-expect-error media_count answers a number, not a list
  const counted: unknown[] = await invoke('media_count');
  // @ts-expect-error an item's title is `title`; it has no `name`
  void invoke('get_media', { id: 'a' }).then((item) => item?.name);
  // @ts-expect-error a window's id is a number
  void invoke('list_windows').then((windows) => windows.map((w): string => w.windowId));
  // @ts-expect-error capture_stop answers nothing (null)
  const stopped: { ok: boolean } = await invoke('capture_stop');
  // The declared forms pass.
  const count: number = await invoke('media_count');
  void invoke('get_media', { id: 'a' }).then((item) => item?.title);
  void invoke('list_windows').then((windows) => windows.map((w): number => w.windowId));
  const none: null = await invoke('capture_stop');
  void [counted, stopped, count, none];
}
