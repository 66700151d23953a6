import { afterEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { NotesView } from '../src/views/overlays/notes_view';
import { mountRoot } from './support/mount_root';

type Reply = { ok: boolean; value?: unknown; error?: string };

// The shell's message handler; note_live answers when the test says.
function installShell() {
  const pending: ((reply: Reply) => void)[] = [];
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      qoInvoke: {
        postMessage: (m: { cmd: string }) => {
          if (m.cmd === 'note_live') return new Promise<Reply>((resolve) => pending.push(resolve));
          if (m.cmd === 'capture_status') return { ok: true, value: { recording: true, elapsedMs: 65_000 } };
          return { ok: true, value: null };
        },
      },
      qoEmit: { postMessage: () => ({ ok: true, value: null }) },
    },
  };
  return pending;
}

describe('the note pad', () => {
  const root = mountRoot();
  afterEach(() => {
    delete (window as unknown as { webkit?: unknown }).webkit;
  });

  async function stamp(text: string) {
    const input = root().querySelector('input')!;
    await act(async () => {
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => {
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await Promise.resolve();
    });
  }
  const flush = () => act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

  it('lists a note the moment Enter is pressed and stamps its time once the recording took it', async () => {
    const pending = installShell();
    await act(async () => render(<NotesView />, root()));
    await stamp('first point');
    expect(root().textContent).not.toContain('no notes yet');
    expect(root().querySelector('li')?.textContent?.trim()).toBe('first point');
    pending.shift()!({ ok: true, value: null });
    await flush();
    expect(root().querySelector('li')?.textContent).toBe('1:05 first point');
  });

  it('takes a refused note off the list and puts its text back', async () => {
    const pending = installShell();
    await act(async () => render(<NotesView />, root()));
    await stamp('lost point');
    pending.shift()!({ ok: false, error: 'no recording is running' });
    await flush();
    expect(root().querySelector('li')).toBeNull();
    expect(root().textContent).toContain('no notes yet');
    expect(root().querySelector('input')!.value).toBe('lost point');
    expect(root().textContent).toContain('no recording is running');
  });
});
