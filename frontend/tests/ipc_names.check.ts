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
