// Which commands this build answers. The shell lists them for the page before any of its
// scripts runs (window.__QO_COMMANDS__); a control whose command is missing is shown
// disabled with NOT_AVAILABLE, and a call to it fails with that text without reaching the
// back end. Once a subsystem registers its commands, its controls come alive by themselves.

export const NOT_AVAILABLE = 'Not available in this build';

function listed(): readonly unknown[] | null {
  const list = (window as unknown as { __QO_COMMANDS__?: unknown }).__QO_COMMANDS__;
  return Array.isArray(list) ? list : null;
}

// A page whose shell gives no list lets every call through.
export function commandAvailable(name: string): boolean {
  const list = listed();
  return list === null || list.includes(name);
}

export function allAvailable(...names: string[]): boolean {
  return names.every(commandAvailable);
}

// The dispatcher's answer to a name it does not know, should one slip through.
export function isUnknownCommandError(text: string): boolean {
  return /^Command \S+ not found$/.test(text);
}

// The system-wide recording shortcut as the shell names it once registered ("Super+Shift+R");
// null while there is none, and then no hint mentions it.
export function globalShortcut(): string | null {
  const label = (window as unknown as { __QO_GLOBAL_SHORTCUT__?: unknown }).__QO_GLOBAL_SHORTCUT__;
  return typeof label === 'string' && label !== '' ? label : null;
}

// Why the system-wide recording shortcut could not be had ("Super+Shift+R is held by another
// program"), as the shell says it; null when it was registered or none was asked for.
export function globalShortcutRefusal(): string | null {
  const text = (window as unknown as { __QO_GLOBAL_SHORTCUT_REFUSED__?: unknown }).__QO_GLOBAL_SHORTCUT_REFUSED__;
  return typeof text === 'string' && text !== '' ? text : null;
}

// Why the Window source is not offered: the desktop's screen sharing lets a whole screen be
// chosen, never one window.
export const WINDOWS_NOT_OFFERED = "This desktop's screen sharing offers whole screens only: record the screen instead.";

// capture_status says the screen can be recorded, yet no window can be chosen (a portal of
// monitors only). Where the screen itself cannot be read, that is what is said instead.
export function windowsRefused(
  status: { supported?: boolean; permitted?: boolean; windowsRecordable?: boolean } | null,
): boolean {
  return status !== null && status.supported !== false && status.permitted !== false && status.windowsRecordable === false;
}
