// Quitting from a page, and the notice a desktop without a tray gets. Every quit goes through
// the back end: it quits at once, or, while a recording runs, asks in the library window
// ("app:confirm-quit") first.
import { invoke } from './ipc';

// Resolves with whether the application is quitting now (false: the library window asks).
export async function requestQuit(): Promise<boolean> {
  const answer = await invoke('quit_app');
  return answer?.quitting === true;
}

// The user said yes: the recording is stopped and kept, then the application quits.
export async function confirmQuit(): Promise<void> {
  await invoke('quit_app', { confirmed: true });
}

const NOTICE_KEY = 'qo-no-tray-told';

// The back end found no panel showing tray items.
export function noTrayOnThisDesktop(): boolean {
  return (window as unknown as { __QO_NO_TRAY__?: boolean }).__QO_NO_TRAY__ === true;
}

// True once per launch when the back end found no panel showing tray items.
export function noTrayNoticeDue(): boolean {
  if (!noTrayOnThisDesktop()) return false;
  try {
    if (window.sessionStorage.getItem(NOTICE_KEY) !== null) return false;
    window.sessionStorage.setItem(NOTICE_KEY, '1');
  } catch {
    // No session storage: said at each load of the page, which is rare.
  }
  return true;
}
