import { beforeEach, describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { startMainWindow } from '../../src/library/startup';
import { useStore } from '../../src/library/store';
import { finishOnboarding, settleRow, storeCheckpoint } from '../../src/onboarding/flow';
import { mainButtonLabel, pendingRows, rowsFromCheckpoint, type RowStates } from '../../src/onboarding/hub';
import { OnboardingView } from '../../src/views/onboarding/onboarding_view';
import { Rail } from '../../src/views/library/library_app';
import { DevtoolsStep, GRANT_HINTS, PermissionsStep, TranscriptsStep } from '../../src/views/onboarding/steps';
import { SettingsBackEnd, settle } from './fake_settings_back_end';
import { mountRoot } from '../support/mount_root';

describe("the hub's main button", () => {
  const rows = (patch: Partial<RowStates>): RowStates => ({ ...pendingRows(), ...patch });
  it.each([
    [rows({}), 'Start with Permissions'],
    [rows({ permissions: 'done' }), 'Continue: First recording'],
    [rows({ permissions: 'skipped', recording: 'done' }), 'Continue: Transcripts and summaries'],
    [rows({ sharing: 'done' }), 'Continue: Permissions'],
    [rows({ permissions: 'done', recording: 'done', transcripts: 'skipped', sharing: 'skipped', devtools: 'skipped' }), 'Open quorvane'],
  ])('reads %j as "%s"', (states, label) => {
    expect(mainButtonLabel(states)).toBe(label);
  });

  it('reads unknown row states of a stored checkpoint as pending', () => {
    expect(rowsFromCheckpoint({ screen: 'hub', rows: { permissions: 'done', recording: 'bogus', extra: 'done' } })).toEqual(
      rows({ permissions: 'done' }),
    );
    expect(rowsFromCheckpoint('sharing')).toEqual(pendingRows());
  });
});

// A library whose sharing is not set up, with one item and no speech model on disk.
function backEnd(checkpoint: unknown, needsOnboarding: boolean) {
  let stored: unknown = checkpoint;
  const back = new SettingsBackEnd({
    show_main_window: () => null,
    list_voice_profiles: () => [],
    onboarding_state: () => ({ needsOnboarding, checkpoint: stored }),
    set_onboarding_checkpoint: (a) => {
      stored = a.checkpoint;
      return null;
    },
    clear_onboarding_checkpoint: () => {
      stored = null;
      return null;
    },
    skip_onboarding: () => null,
    get_settings: () => ({ r2Endpoint: '', r2Bucket: '', r2AccessKeyId: '', r2SecretAccessKey: '', r2PublicBaseUrl: '', workerUrl: '', workerToken: '', sharerName: '' }),
    list_media_page: () => [{ id: 'm1', title: 'First', relPath: 'First.mp4', createdAt: '2024-05-01 10:00:00', durationMs: 10_000 }],
    media_count: () => 1,
    trash_count: () => 0,
    list_shares: () => [],
    note_counts: () => [],
    devtools_present_media_ids: () => [],
    list_tags: () => [],
    list_url_imports: () => [],
    capture_status: () => ({ recording: false }),
    whisper_models_status: () => [{ id: 'small', label: 'Small', size: 1, downloaded: false }],
    devtools_extension_connected: () => false,
    permissions_status: () => ({ screen: true, mic: false, camera: false }),
    share_media: () => ({ id: 'm1', pageUrl: 'https://share.example.net/m1', state: 'synced' }),
  });
  return { back, stored: () => stored };
}

describe('onboarding across a relaunch', () => {
  const root = mountRoot();

  function View({ controller }: { controller: LibraryController }) {
    const state = useStore(controller.store);
    return state.onboarding === 'needed' ? <OnboardingView state={state} controller={controller} /> : <p>library</p>;
  }

  it('reopens the stored row with its ticks even after onboarding was dismissed, and stores each row shown', async () => {
    const { back, stored } = backEnd({ screen: 'sharing', rows: { permissions: 'done', recording: 'skipped' } }, false);
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    await act(async () => {
      await startMainWindow(controller, back.invoke, true);
      render(<View controller={controller} />, root());
      await settle();
    });
    expect(back.argsOf('clear_onboarding_checkpoint')).toHaveLength(1);
    expect(controller.state.onboarding).toBe('needed');
    expect(root().querySelector('.qo-step')?.getAttribute('data-step')).toBe('sharing');
    // Shown again, the row is stored again, with the rows as they were.
    expect(stored()).toEqual({ screen: 'sharing', rows: { ...pendingRows(), permissions: 'done', recording: 'skipped' } });

    await act(async () => {
      (root().querySelector('.qo-step-head button') as HTMLButtonElement).click();
    });
    // The hub's checks run once it is shown.
    await act(() => settle(40));
    // At the hub, satisfied rows tick themselves: the screen may be recorded, an item exists.
    const state = (row: string) => root().querySelector(`[data-row="${row}"]`)?.getAttribute('data-state');
    expect(state('permissions')).toBe('done');
    expect(state('recording')).toBe('done');
    expect(state('transcripts')).toBe('pending');
    expect(state('sharing')).toBe('pending');
    expect(root().querySelector('.qo-hub-main')?.textContent).toBe('Continue: Transcripts and summaries');
    expect(stored()).toMatchObject({ screen: 'hub', rows: { permissions: 'done', recording: 'done' } });
  });

  it('runs a share that waited for sharing once the sharing row is done, and drops it when skipped', async () => {
    for (const [sharing, shares] of [
      ['done', 1],
      ['skipped', 0],
    ] as const) {
      const { back, stored } = backEnd(null, true);
      const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
      controller.store.set({ onboarding: 'needed', pendingShare: 'm1', onboardingRows: { ...pendingRows(), sharing } });
      await finishOnboarding(controller);
      expect(controller.state.onboarding).toBe('done');
      expect(controller.state.pendingShare).toBeNull();
      expect(back.argsOf('skip_onboarding')).toHaveLength(1);
      expect(stored()).toBeNull();
      expect(back.argsOf('share_media')).toHaveLength(shares);
    }
  });

  it('never lets a checkpoint write that was under way land after the finish cleared it', async () => {
    const { back, stored } = backEnd(null, true);
    let release = () => {};
    const inner = back.handlers.set_onboarding_checkpoint;
    back.handlers.set_onboarding_checkpoint = (a) =>
      new Promise((done) => {
        release = () => done(inner(a));
      });
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    controller.store.set({ onboarding: 'needed', onboardingAt: 'transcripts' });
    const storing = storeCheckpoint(controller);
    await settle();
    expect(back.argsOf('set_onboarding_checkpoint')).toHaveLength(1);
    const finishing = finishOnboarding(controller);
    // A row shown after the finish began stores nothing.
    const late = storeCheckpoint(controller);
    await settle();
    expect(back.argsOf('clear_onboarding_checkpoint')).toHaveLength(0);
    release();
    await Promise.all([storing, finishing, late]);
    expect(back.calls.map((c) => c.cmd).filter((c) => c.includes('checkpoint'))).toEqual([
      'set_onboarding_checkpoint',
      'clear_onboarding_checkpoint',
    ]);
    expect(stored()).toBeNull();
  });

  it('opens onboarding at the sharing row when a share finds sharing not set up', async () => {
    const { back } = backEnd(null, false);
    back.handlers.share_media = () => {
      throw 'Sharing not configured — connect Cloudflare (or add R2 credentials) in Settings';
    };
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    await controller.share('m1');
    expect(controller.state).toMatchObject({ onboarding: 'needed', onboardingAt: 'sharing', pendingShare: 'm1', toast: null });
  });
});

describe('the way into and out of onboarding', () => {
  const root = mountRoot();

  function Window({ controller }: { controller: LibraryController }) {
    const state = useStore(controller.store);
    const content =
      state.onboarding === 'needed' ? (
        <OnboardingView state={state} controller={controller} />
      ) : state.nav === 'settings' ? (
        <p data-view="settings" />
      ) : state.detailId !== null ? (
        <p data-view={`clip ${state.detailId}`} />
      ) : (
        <p data-view={state.nav} />
      );
    return (
      <>
        <Rail state={state} controller={controller} />
        {content}
      </>
    );
  }

  const view = () => root().querySelector('[data-view]')?.getAttribute('data-view') ?? `onboarding ${root().querySelector('.qo-onboarding')?.getAttribute('data-at')}`;
  const current = () => root().querySelector('.qo-rail-item[aria-current="page"]')?.getAttribute('data-nav') ?? null;
  const click = (element: Element | null | undefined) =>
    act(async () => {
      (element as HTMLElement).click();
      await settle(40);
    });
  const buttonNamed = (text: string) => [...root().querySelectorAll('button')].find((b) => b.textContent?.trim() === text);

  async function open(back: SettingsBackEnd, patch: Parameters<LibraryController['store']['set']>[0]) {
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    controller.store.set(patch);
    await act(async () => {
      render(<Window controller={controller} />, root());
      await settle();
    });
    return controller;
  }

  beforeEach(() => localStorage.clear());

  it('a Share without sharing opens the sharing step alone, and Skip or Back return to the clip with the rows kept', async () => {
    for (const leave of ['Skip', '← Back']) {
      const { back } = backEnd(null, false);
      back.handlers.share_media = () => {
        throw 'sync transport: Sharing not configured — connect Cloudflare (or add R2 credentials) in Settings';
      };
      const rows = { ...pendingRows(), permissions: 'done', recording: 'skipped', devtools: 'skipped' } as const;
      const controller = await open(back, { onboarding: 'done', detailId: 'm1', onboardingRows: rows });
      await act(() => controller.share('m1'));
      await act(() => settle());
      expect(view()).toBe('onboarding sharing');
      expect(buttonNamed('← All steps')).toBeUndefined();

      await click(buttonNamed(leave));
      expect(view()).toBe('clip m1');
      expect(controller.state.pendingShare).toBeNull();
      expect(back.argsOf('share_media')).toHaveLength(1);
      expect(back.argsOf('clear_onboarding_checkpoint')).toHaveLength(1);
      const kept = leave === 'Skip' ? { ...rows, sharing: 'skipped' } : rows;
      expect(controller.state.onboardingRows).toEqual(kept);

      // After a relaunch (whose checkpoint was cleared) a restarted onboarding still shows them.
      const again = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
      await startMainWindow(again, back.invoke, true);
      expect(again.state.onboardingRows).toEqual(kept);
    }
  });

  it('a share that waited runs once its sharing step is done, and the clip is shown again', async () => {
    const { back } = backEnd(null, false);
    let configured = false;
    back.handlers.share_media = () => {
      if (!configured) throw 'sync transport: Sharing not configured — connect Cloudflare (or add R2 credentials) in Settings';
      return { id: 'm1', pageUrl: 'https://share.example.net/m1', state: 'synced' };
    };
    const controller = await open(back, { onboarding: 'done', detailId: 'm1' });
    await act(() => controller.share('m1'));
    configured = true;
    await act(async () => {
      settleRow(controller, 'sharing', 'done');
      await settle(40);
    });
    expect(view()).toBe('clip m1');
    expect(back.argsOf('share_media')).toHaveLength(2);
    expect(controller.state.toast?.message).toBe('Share page copied');
  });

  it('a rail click during onboarding shows that view, and no rail entry looks current while onboarding is shown', async () => {
    for (const nav of ['settings', 'trash', 'library'] as const) {
      const { back } = backEnd(null, true);
      back.handlers.list_trashed = () => [];
      const controller = await open(back, { onboarding: 'needed', onboardingAt: 'hub', nav: 'library' });
      expect(view()).toBe('onboarding hub');
      expect(current()).toBeNull();
      await click(root().querySelector(`.qo-rail-item[data-nav="${nav}"]`));
      expect(view()).toBe(nav);
      expect(current()).toBe(nav);
      expect(controller.state.onboarding).toBe('done');
      expect(back.argsOf('skip_onboarding')).toHaveLength(1);
    }
  });
});

describe('steps whose controls always answer', () => {
  const root = mountRoot();
  const buttonNamed = (scope: ParentNode, text: string) =>
    [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;

  it('Allow and Open settings on a missing camera say what to do, and stop saying it once the camera is there', async () => {
    let camera = false;
    const back = new SettingsBackEnd({
      permissions_status: () => ({ screen: true, mic: true, camera }),
      prompt_camera_access: () => null,
      activate_camera_access: () => camera,
    });
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    await act(async () => {
      render(<PermissionsStep controller={controller} onDone={() => {}} onSkip={() => {}} />, root());
      await settle();
    });
    const row = () => root().querySelector('[data-grant="camera"]')!;
    for (const label of ['Allow', 'Open settings']) {
      await act(async () => {
        buttonNamed(row(), label)!.click();
        await settle();
      });
      expect(row().querySelector('[role="status"]')?.textContent).toBe(GRANT_HINTS.camera);
    }
    camera = true;
    await act(async () => {
      buttonNamed(row(), 'Allow')!.click();
      await settle();
    });
    expect(row().getAttribute('data-granted')).toBe('true');
    expect(row().querySelector('[role="status"]')).toBeNull();
  });

  it.each([
    [false, 'Continue without a model', 'skipped'],
    [true, 'Continue', 'done'],
  ])('the transcripts step with a model on disk: %s, left by "%s", reads %s', async (downloaded, label, outcome) => {
    const back = new SettingsBackEnd({
      system_memory: () => ({ totalBytes: 16 * 1024 ** 3 }),
      whisper_models_status: () => [{ id: 'small', label: 'Small', size: 1, downloaded }],
      get_engine_config: () => null,
      detect_engines: () => [],
    });
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    const left: string[] = [];
    await act(async () => {
      render(<TranscriptsStep controller={controller} onDone={() => left.push('done')} onSkip={() => left.push('skipped')} />, root());
      await settle(40);
    });
    // The model list is asked for once the step is on screen.
    for (let round = 0; round < 10 && !buttonNamed(root(), label); round++) await act(() => settle(10));
    await act(async () => buttonNamed(root(), label)!.click());
    expect(left).toEqual([outcome]);
  });

  it('the DevTools step explains a build without the extension and can be left without it', async () => {
    const back = new SettingsBackEnd({
      devtools_extension_present: () => false,
      reveal_extension_folder: () => {
        throw "the extension folder isn't available in this build";
      },
    });
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    let skipped = 0;
    await act(async () => {
      render(<DevtoolsStep controller={controller} onDone={() => {}} onSkip={() => skipped++} />, root());
      await settle();
    });
    await act(async () => {
      buttonNamed(root(), 'Show the extension folder')!.click();
      await settle();
    });
    const note = root().querySelector('[role="status"]')?.textContent ?? '';
    expect(note).toContain("doesn't include the browser extension");
    expect(note).not.toContain('in this build');
    const go = buttonNamed(root(), 'Continue without the extension')!;
    expect(go.disabled).toBe(false);
    await act(async () => go.click());
    expect(skipped).toBe(1);
  });
});
