import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { useStore } from '../../src/library/store';
import { EditorView } from '../../src/views/editor/editor_view';
import type { ClipEdits } from '../../src/editor/draft';
import { FakeBackEnd, settle } from '../library/fake_back_end';
import { mountRoot } from '../support/mount_root';
import { recordedSections } from './recorded_sections';

function View({ controller }: { controller: LibraryController }) {
  const state = useStore(controller.store);
  const item = controller.item('m001');
  return item ? <EditorView item={item} state={state} controller={controller} /> : null;
}

function editorBackEnd() {
  const back = new FakeBackEnd(1);
  back.handlers.set('get_edits', () => null);
  back.handlers.set('save_edits', (args) => args.edits);
  back.handlers.set('edit_sections', (args) => recordedSections(args.edits as ClipEdits));
  back.handlers.set('prepare_editor_assets', () => ({ waveform: null, filmstrip: null }));
  back.handlers.set('detect_silences', () => []);
  back.handlers.set('render_edits', () => ({ id: 'm900', title: 'Recording 1 (edited)' }));
  back.handlers.set('cancel_render', () => true);
  return back;
}

describe('the editor view', () => {
  const root = mountRoot();

  async function show(back: FakeBackEnd) {
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    const toasts: string[] = [];
    controller.store.subscribe((s) => {
      if (s.toast && toasts[toasts.length - 1] !== s.toast.message) toasts.push(s.toast.message);
    });
    await act(async () => {
      await controller.refresh();
      controller.openEditor('m001');
      render(<View controller={controller} />, root());
      await settle(30);
    });
    // The sections are asked for once the draft is on screen.
    for (let round = 0; round < 10 && !root().querySelector('.qo-editor-kept')?.textContent; round++) {
      await act(async () => {
        await settle(30);
      });
    }
    return { controller, toasts };
  }
  const button = (name: RegExp) => [...root().querySelectorAll('button')].find((b) => name.test(b.textContent ?? ''))!;
  const click = async (name: RegExp) =>
    act(async () => {
      button(name).click();
      await settle(30);
    });

  it('refuses to split with the playhead on the edge, and asks the back end for silences without peaks', async () => {
    const back = editorBackEnd();
    const { toasts } = await show(back);
    await click(/^Split at playhead/);
    expect(toasts).toContain('Move the playhead inside the clip first');
    await click(/^Remove silences$/);
    expect(back.argsOf('detect_silences')).toEqual([{ mediaId: 'm001', noiseDb: null, minMs: 600 }]);
    expect(toasts).toContain('No silences detected in the current range');
  });

  it('writes the pending draft before rendering it', async () => {
    const back = editorBackEnd();
    const { toasts } = await show(back);
    await click(/^Delete section$/);
    await click(/^Render$/);
    const order = back.calls.map((c) => c.cmd).filter((cmd) => cmd === 'save_edits' || cmd === 'render_edits');
    expect(order).toEqual(['save_edits', 'render_edits']);
    expect((back.argsOf('save_edits')[0].edits as { deleted: string[] }).deleted).toEqual(['0.000']);
    expect(toasts.some((t) => t.startsWith('Rendered'))).toBe(true);
  });

  it('shows a draft of an older page as it showed it, and restoring drops the older key', async () => {
    const back = editorBackEnd();
    // 0.7585 is "0.758" in the back end's table and was "0.759" to the older page.
    back.handlers.set('get_edits', () => ({ v: 1, cuts: [0.7585], deleted: ['0.759'], removedLines: [], trim: { l: 0, r: 1 }, clips: [] }));
    await show(back);
    const rows = [...root().querySelectorAll('.qo-section-list li')];
    expect(rows.map((li) => [li.textContent, li.getAttribute('data-deleted')])).toEqual([
      ['0:00–0:07Delete', 'no'],
      ['0:07–0:10Restore', 'yes'],
    ]);
    expect(root().querySelector('.qo-editor-kept')?.textContent).toBe('0:07 kept of 0:10');
    await click(/^Restore$/);
    await click(/^Render$/);
    expect((back.argsOf('save_edits')[0].edits as { deleted: string[] }).deleted).toEqual([]);
  });

  it('keeps both cuts of two splits pressed before the first was answered', async () => {
    const back = editorBackEnd();
    await show(back);
    const video = root().querySelector('video')!;
    let time = 0;
    Object.defineProperty(video, 'currentTime', { configurable: true, get: () => time, set: (t: number) => (time = t) });
    back.holding.add('edit_sections');
    // The item is 60 s long: 15 s and 30 s are a quarter and a half.
    for (const at of [15, 30]) {
      time = at;
      await act(async () => {
        window.dispatchEvent(new KeyboardEvent('keydown', { key: 's' }));
        await settle(5);
      });
    }
    // The playhead moves on before the tables come: the cuts stay where the keys were pressed.
    time = 50;
    for (let round = 0; round < 20 && back.held.length > 0; round++) {
      await act(async () => {
        back.held.shift()!.release();
        await settle(10);
      });
    }
    back.holding.delete('edit_sections');
    await click(/^Render$/);
    const saved = back.argsOf('save_edits');
    expect((saved[saved.length - 1].edits as { cuts: number[] }).cuts).toEqual([0.25, 0.5]);
    expect([...root().querySelectorAll('.qo-section-list li')].length).toBe(3);
  });

  it('shows render progress and a cancelled render says so, not that it failed', async () => {
    const back = editorBackEnd();
    back.holding.add('render_edits');
    const { toasts } = await show(back);
    await click(/^Render$/);
    const dispatch = (window as unknown as { __qoDispatchEvent: (n: string, p: unknown) => void }).__qoDispatchEvent;
    await act(async () => {
      dispatch('editor:render-progress', { mediaId: 'm001', fraction: 0.5 });
      dispatch('editor:render-progress', { mediaId: 'other', fraction: 0.9 });
      await settle(5);
    });
    expect(root().textContent).toContain('Rendering… 50%');
    await click(/^Cancel render$/);
    expect(back.argsOf('cancel_render')).toEqual([{ mediaId: 'm001' }]);
    await act(async () => {
      back.held.shift()!.fail('render cancelled');
      await settle(30);
    });
    expect(toasts).toContain('Render cancelled');
    expect(toasts.some((t) => t.startsWith('Render failed'))).toBe(false);
    expect(button(/^Render$/)).toBeTruthy();
  });
});
