import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { connectEventHub } from '../../src/library/event_hub';
import { useStore } from '../../src/library/store';
import { LiveBanner, ShortcutNotice } from '../../src/views/library/library_app';
import { mountRoot } from '../support/mount_root';
import { FakeBackEnd, settle } from './fake_back_end';

type Globals = { __QO_GLOBAL_SHORTCUT_REFUSED__?: string; __QO_NO_TRAY__?: boolean };

describe('the library window while recording', () => {
  const root = mountRoot();
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function View({ controller }: { controller: LibraryController }) {
    const state = useStore(controller.store);
    return <LiveBanner state={state} controller={controller} />;
  }
  const pass = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
      await settle();
    });
  };

  it('shows how long the recording has run, standing still while paused', async () => {
    const back = new FakeBackEnd(0);
    let elapsedMs = 15_000;
    back.handlers.set('capture_status', () => ({ recording: true, paused: false, starting: false, elapsedMs }));
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    controller.store.set({ recPhase: 'recording', paused: false });
    await act(async () => {
      render(<View controller={controller} />, root());
      await settle();
    });
    await pass(0);
    const text = () => root().querySelector('.qo-banner-live .qo-banner-text')?.textContent;
    expect(text()).toBe('Recording… 0:15');
    await pass(10_000);
    expect(text()).toBe('Recording… 0:25');

    // Paused at 0:26 by the back end's count: the time is read again and stays there.
    elapsedMs = 26_000;
    await act(async () => {
      controller.store.set({ paused: true });
      await settle();
    });
    await pass(0);
    expect(text()).toBe('Recording paused 0:26');
    await pass(30_000);
    expect(text()).toBe('Recording paused 0:26');
    await act(async () => {
      controller.store.set({ paused: false });
      await settle();
    });
    await pass(0);
    await pass(4_000);
    expect(text()).toBe('Recording… 0:30');
  });

  // The back end's time drops by a stall it left out; it says so with the recording's state.
  it('reads the time again when the back end tells the recording state, as after a stall', async () => {
    const back = new FakeBackEnd(0);
    let elapsedMs = 9_000;
    back.handlers.set('capture_status', () => ({ recording: true, paused: false, starting: false, elapsedMs }));
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    const handlers = new Map<string, (payload: unknown) => void>();
    connectEventHub({
      controller,
      invoke: back.invoke,
      listen: (event, handler) => {
        handlers.set(event, handler);
        return () => handlers.delete(event);
      },
    });
    controller.store.set({ recPhase: 'recording', paused: false });
    await act(async () => {
      render(<View controller={controller} />, root());
      await settle();
    });
    await pass(0);
    const text = () => root().querySelector('.qo-banner-live .qo-banner-text')?.textContent;
    await pass(3_000);
    expect(text()).toBe('Recording… 0:12');
    // Those three seconds were a stall, left out: the back end's time is still 0:09.
    await act(async () => {
      handlers.get('capture:state')!({ recording: true, paused: false, starting: false });
      await settle();
    });
    await pass(0);
    expect(text()).toBe('Recording… 0:09');
    await pass(2_000);
    expect(text()).toBe('Recording… 0:11');
  });
});

describe('a record shortcut another program holds', () => {
  const root = mountRoot();
  beforeEach(() => window.sessionStorage.clear());
  afterEach(() => {
    const globals = window as unknown as Globals;
    delete globals.__QO_GLOBAL_SHORTCUT_REFUSED__;
    delete globals.__QO_NO_TRAY__;
  });

  const shown = () => root().querySelector('.qo-banner-notice .qo-banner-text')?.textContent ?? null;
  const show = async () => {
    await act(async () => {
      render(null, root());
      render(<ShortcutNotice />, root());
      await settle();
    });
  };

  it.each([
    [false, "Super+Shift+R is held by another program, so pressing it does not open the recorder. Open the recorder from the tray's menu or the Record button here."],
    [true, 'Super+Shift+R is held by another program, so pressing it does not open the recorder. Open the recorder from the Record button here.'],
  ])('is said until read (no tray: %s), with the ways to the recorder that are there', async (noTray, text) => {
    const globals = window as unknown as Globals;
    globals.__QO_GLOBAL_SHORTCUT_REFUSED__ = 'Super+Shift+R is held by another program';
    if (noTray) globals.__QO_NO_TRAY__ = true;
    await show();
    expect(shown()).toBe(text);
    await show();
    expect(shown()).toBe(text);
    await act(async () => {
      root().querySelector<HTMLButtonElement>('.qo-banner-notice button')!.click();
      await settle();
    });
    expect(shown()).toBeNull();
    await show();
    expect(shown()).toBeNull();
  });

  it('says nothing where the shortcut was registered', async () => {
    await show();
    expect(shown()).toBeNull();
  });
});
