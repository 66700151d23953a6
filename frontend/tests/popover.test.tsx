import { beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { mountRoot } from './support/mount_root';

// The popover's page meets the back end only through ipc: the answers each command gives, the
// calls it got, and the events it listens to are what a test drives it with.
const back = vi.hoisted(() => ({
  answers: new Map<string, (args: Record<string, unknown>) => unknown>(),
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  listeners: new Map<string, (payload: unknown) => void>(),
}));
vi.mock('../src/ipc', () => ({
  invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
    back.calls.push({ cmd, args });
    const answer = back.answers.get(cmd);
    return answer ? answer(args) : null;
  },
  emit: async () => undefined,
  listen: (name: string, fn: (payload: unknown) => void) => {
    back.listeners.set(name, fn);
    return () => back.listeners.delete(name);
  },
}));

import { WINDOWS_NOT_OFFERED } from '../src/available';
import { PopoverView } from '../src/views/overlays/popover_view';

const idle = { supported: true, permitted: true, recording: false, paused: false, canPause: true, elapsedMs: null, target: null };
const WINDOWS = [
  { windowId: 11, title: 'Notes', appName: 'Editor', bundleId: null },
  { windowId: 12, title: 'Inbox', appName: 'Mail', bundleId: null },
];

describe('the popover', () => {
  const root = mountRoot();
  let status: Record<string, unknown> = idle;
  beforeEach(() => {
    // The popover hides itself with window.close(), which the shell turns into a hide.
    vi.spyOn(window, 'close').mockImplementation(() => undefined);
    localStorage.clear();
    back.calls.length = 0;
    back.listeners.clear();
    back.answers.clear();
    status = idle;
    back.answers.set('capture_status', () => status);
    back.answers.set('list_displays', () => [{ displayId: 1, width: 1280, height: 1024, primary: true }]);
    back.answers.set('list_windows', () => WINDOWS);
  });

  const settle = async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  };
  const buttons = () => [...root().querySelectorAll('button')];
  const press = async (text: RegExp) => {
    const button = buttons().find((b) => text.test(b.textContent ?? ''));
    expect(button, `a button ${text} among: ${buttons().map((b) => b.textContent).join(' | ')}`).toBeTruthy();
    await act(async () => {
      button!.click();
      await settle();
    });
  };
  const event = async (name: string, payload: unknown = null) => {
    await act(async () => {
      back.listeners.get(name)?.(payload);
      await settle();
    });
  };
  const show = async () => {
    await act(async () => {
      render(<PopoverView />, root());
      await settle();
    });
    await event('popover:shown');
  };
  const started = () => back.calls.filter((c) => c.cmd === 'capture_start').map((c) => c.args);

  it('offers the window list before, after and between window recordings', async () => {
    localStorage.setItem('qo-mode', 'window');
    await show();
    await press(/^Choose a window…$/);
    await press(/^Editor — Notes$/);
    await press(/^Start recording$/);
    expect(started()).toEqual([expect.objectContaining({ mode: 'window', windowId: 11 })]);

    // The recording runs and ends; the shortcut opens the popover again on its display, and the
    // user picks the window source: the last window is a way to the list, not plain text.
    status = { ...idle, recording: true, target: { mode: 'window', windowId: 11 } };
    await event('capture:state', { recording: true, paused: false, starting: false });
    status = idle;
    await event('capture:state', { recording: false, paused: false, starting: false });
    await event('popover:shown');
    await event('popover:set-mode', { mode: 'display', displayId: 1 });
    await press(/^Window$/);
    await press(/^Editor — Notes · Change$/);
    expect(root().querySelector('.qo-window-list')).toBeTruthy();
    await press(/^Mail — Inbox$/);
    await press(/^Mail — Inbox · Change$/);
    await press(/^Back$/);
    await press(/^Start recording$/);
    expect(started()[1]).toEqual(expect.objectContaining({ mode: 'window', windowId: 12 }));

    // The tray's "Record window…" opens the list at once.
    await event('popover:set-mode', { mode: 'window', autostart: false });
    expect(root().querySelector('.qo-window-list')).toBeTruthy();
  });

  it('offers no window source where the screen sharing shares whole screens only', async () => {
    localStorage.setItem('qo-mode', 'window');
    status = { ...idle, windowsRecordable: false };
    await show();
    const windowSource = buttons().find((b) => b.textContent === 'Window')!;
    expect(windowSource.disabled).toBe(true);
    expect(windowSource.title).toBe(WINDOWS_NOT_OFFERED);
    // The source kept from an earlier session says why nothing can start, and offers no list.
    expect(root().querySelector('.qo-hint')?.textContent).toBe(WINDOWS_NOT_OFFERED);
    expect(buttons().find((b) => b.textContent === 'Start recording')!.disabled).toBe(true);
    expect(buttons().some((b) => /Choose a window/.test(b.textContent ?? ''))).toBe(false);
    await press(/^Full screen$/);
    expect(root().querySelector('.qo-hint')).toBeNull();
    await press(/^Start recording$/);
    expect(started()).toEqual([expect.objectContaining({ mode: 'display' })]);
  });

  it('after the screen-sharing dialog was declined, says so and starts again from there', async () => {
    const declined = "screen sharing was declined in the desktop's dialog: start the recording again and choose Share there";
    back.answers.set('capture_start', () => {
      throw declined;
    });
    await show();
    await press(/^Start recording$/);
    const text = root().textContent ?? '';
    expect(root().querySelector('.qo-popover-blocked h2')?.textContent).toBe('Screen sharing was declined');
    expect(text).toContain('choose Share');
    expect(text).not.toMatch(/System Settings|relaunch|Screen.Recording permission/);
    back.answers.set('capture_start', () => null);
    await press(/^Start again$/);
    expect(started()).toHaveLength(2);
    expect(root().querySelector('.qo-popover-blocked')).toBeNull();
  });
});
