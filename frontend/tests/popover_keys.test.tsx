import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { PopoverView } from '../src/views/overlays/popover_view';
import { mountRoot } from './support/mount_root';

// The shell's message handler, answering what the popover asks for on an idle machine.
function installShell() {
  const answers: Record<string, unknown> = {
    list_displays: [{ displayId: 1, width: 1280, height: 800, primary: true }],
    capture_status: { supported: true, permitted: true, recording: false, paused: false, canPause: true, elapsedMs: null, target: null },
  };
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      qoInvoke: { postMessage: (m: { cmd: string }) => ({ ok: true, value: answers[m.cmd] ?? null }) },
      qoEmit: { postMessage: () => ({ ok: true, value: null }) },
    },
  };
}

describe('the popover', () => {
  const root = mountRoot();
  let close: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    installShell();
    close = vi.spyOn(window, 'close').mockImplementation(() => undefined);
  });
  afterEach(() => {
    close.mockRestore();
    delete (window as unknown as { webkit?: unknown }).webkit;
  });

  it('closes on Esc, and leaves an Esc a control took for itself alone', async () => {
    await act(async () => {
      render(<PopoverView />, root());
      await Promise.resolve();
    });
    const taken = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    taken.preventDefault();
    window.dispatchEvent(taken);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(close).not.toHaveBeenCalled();
    root().querySelector('button')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    expect(close).toHaveBeenCalledTimes(1);
  });
});
