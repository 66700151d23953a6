import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { WINDOWS_NOT_OFFERED } from '../../src/available';
import { LibraryController } from '../../src/library/controller';
import { useStore } from '../../src/library/store';
import { RecordDrawer } from '../../src/views/library/drawer';
import { mountRoot } from '../support/mount_root';
import { FakeBackEnd, settle } from './fake_back_end';

const PORTAL_REFUSAL =
  "window recording is not offered here: this desktop's screen-sharing portal shares whole screens only (record a display or an area instead)";

describe('the recording drawer on a desktop that shares whole screens only', () => {
  const root = mountRoot();

  function View({ controller }: { controller: LibraryController }) {
    const state = useStore(controller.store);
    return <RecordDrawer state={state} controller={controller} />;
  }

  const open = async (status: Record<string, unknown>, listWindows: () => unknown) => {
    const back = new FakeBackEnd(0);
    back.handlers.set('capture_status', () => status);
    back.handlers.set('list_windows', listWindows);
    back.handlers.set('list_displays', () => [{ displayId: 1, primary: true }]);
    back.handlers.set('set_capture_prefs', () => null);
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    controller.store.set({ recPhase: 'drawer', recSource: 'window' });
    await act(async () => {
      render(null, root());
      render(<View controller={controller} />, root());
      await settle(20);
    });
    await act(async () => settle(20));
    const windowTab = [...root().querySelectorAll<HTMLButtonElement>('.qo-sources [role="radio"]')].find((b) =>
      /Window/.test(b.textContent ?? ''),
    )!;
    const start = [...root().querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Start recording')!;
    return { windowTab, start, text: root().textContent ?? '', picker: root().querySelector('select[aria-label="Window"]') };
  };

  const ready = { supported: true, permitted: true, micPermitted: true };
  const refuse = () => {
    throw PORTAL_REFUSAL;
  };

  it('disables the Window tab with the reason where no window can be chosen, and only there', async () => {
    // A portal of monitors only: the tab is refused with a short reason, said once, and nothing starts.
    const monitorsOnly = await open({ ...ready, windowsRecordable: false }, refuse);
    expect(monitorsOnly.windowTab.disabled).toBe(true);
    expect(monitorsOnly.windowTab.title).toBe(WINDOWS_NOT_OFFERED);
    expect(monitorsOnly.picker).toBeNull();
    expect(monitorsOnly.text).toContain(WINDOWS_NOT_OFFERED);
    expect(monitorsOnly.text).not.toContain('is not offered here');
    expect(monitorsOnly.start.disabled).toBe(true);

    const cases: { status: Record<string, unknown>; refused: boolean }[] = [
      // Windows can be picked (X11, or a portal that offers them).
      { status: { ...ready, windowsRecordable: true }, refused: false },
      // An older back end that does not say: the tab stays, as before.
      { status: ready, refused: false },
      // The screen cannot be read at all: that is what the drawer says, not the window reason.
      { status: { ...ready, permitted: false, reason: 'no screen here', windowsRecordable: false }, refused: false },
    ];
    for (const c of cases) {
      const shown = await open(c.status, () => [{ windowId: 3, title: 'Notes', appName: 'Editor' }]);
      expect(shown.windowTab.disabled, JSON.stringify(c.status)).toBe(c.refused);
      expect(shown.text.includes(WINDOWS_NOT_OFFERED), JSON.stringify(c.status)).toBe(c.refused);
      expect(shown.picker, JSON.stringify(c.status)).not.toBeNull();
    }
  });
});
