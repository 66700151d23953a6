import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LibraryController } from '../../src/library/controller';
import { connectEventHub, PIPELINE_WATCHDOG_MS } from '../../src/library/event_hub';
import { FakeBackEnd, settle } from './fake_back_end';

function setUp(back = new FakeBackEnd(2)) {
  const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
  const toasts: string[] = [];
  controller.store.subscribe((s) => {
    if (s.toast && toasts[toasts.length - 1] !== s.toast.message) toasts.push(s.toast.message);
  });
  const handlers = new Map<string, (payload: unknown) => void>();
  const stop = connectEventHub({
    controller,
    invoke: back.invoke,
    listen: (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
  });
  const send = async (event: string, payload: unknown = null) => {
    handlers.get(event)!(payload);
    await settle(40);
  };
  return { back, controller, toasts, send, stop, handlers };
}

describe('start-up notices', () => {
  it('tells that the library folder is missing and where new items go', async () => {
    const back = new FakeBackEnd(0);
    back.handlers.set('library_folder_notice', () => ({ missing: '/media/disk/quorvane', folder: '/home/u/Videos/quorvane' }));
    const { toasts, stop } = setUp(back);
    await settle(40);
    expect(toasts).toContain('The library folder /media/disk/quorvane is missing. New items go to /home/u/Videos/quorvane until it is back.');
    stop();
  });

  it('tells what a repair recovered once the app is up again on the rebuilt library, until dismissed', async () => {
    const cases = [
      [{ items: 386, unreadableParts: 1, copy: '/d/app.db.damaged-1' }, 'The library was repaired: 386 items recovered; 1 damaged part could not be read. The damaged database is kept as /d/app.db.damaged-1.'],
      [{ items: 1, unreadableParts: 0, copy: null }, 'The library was repaired: 1 item recovered.'],
      [{ items: null, unreadableParts: null, copy: null }, 'The library was rebuilt from its damaged database.'],
    ] as const;
    for (const [repaired, said] of cases) {
      const back = new FakeBackEnd(0);
      back.handlers.set('database_notice', () => ({ damaged: null, copy: null, repaired }));
      const { controller, stop } = setUp(back);
      await settle(40);
      expect(controller.state.databaseRepaired).toBe(said);
      controller.dismissRepaired();
      expect(controller.state.databaseRepaired).toBeNull();
      stop();
    }
  });

  it('calls a repair failed only when the back end refused it, not when the restart took its reply', async () => {
    for (const [answer, failed] of [
      ['the application is quitting', false],
      ['The library database is not damaged.', true],
    ] as const) {
      const back = new FakeBackEnd(0);
      back.handlers.set('repair_database', () => {
        throw answer;
      });
      const { controller, toasts, stop } = setUp(back);
      await controller.repairDatabase();
      expect(toasts.some((t) => t.startsWith('Repair failed')), answer).toBe(failed);
      // A refusal lets the user try again; a repair that is restarting the app stays under way.
      expect(controller.state.repairing, answer).toBe(!failed);
      stop();
    }
  });

  it('says nothing when the folder is there', async () => {
    const back = new FakeBackEnd(0);
    back.handlers.set('library_folder_notice', () => ({ missing: null, folder: '/home/u/Videos/quorvane' }));
    const { toasts, stop } = setUp(back);
    await settle(40);
    expect(toasts.filter((t) => t.includes('library folder'))).toEqual([]);
    stop();
  });
});

describe('event reactions', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ['capture:recovered', { count: 1 }, 'Recovered 1 interrupted recording'],
    ['capture:recovered', { count: 3 }, 'Recovered 3 interrupted recordings'],
    ['capture:duplicate', { mediaId: 'm1', title: 'Standup' }, 'This recording is the same as “Standup”, already in your library, so no new item was added'],
    ['capture:delayed', { state: 'sweep', message: 'x' }, 'This recording is taking a little longer to finish. It will appear in your library in a few minutes.'],
    ['transcribe:done', { mediaId: 'm1', segments: 12, emptyReason: null }, 'Transcript ready (12 segments)'],
    ['transcribe:done', { mediaId: 'm1', segments: 0, emptyReason: 'speechButNoTranscript' }, "Speech detected, but it couldn't be transcribed — try a stronger model in Settings"],
    ['transcribe:done', { mediaId: 'm1', segments: 0, emptyReason: 'silence' }, 'No speech detected'],
    ['transcribe:error', { mediaId: 'm1', cancelled: true, error: 'cancelled' }, 'Transcription cancelled'],
    ['transcribe:error', { mediaId: 'm1', error: 'model missing' }, 'Transcription failed: model missing'],
    [
      'transcribe:error',
      { mediaId: 'm1', error: 'model download request failed: could not connect: Could not resolve host: huggingface.co' },
      "Transcription failed: Couldn't reach the download server. Check your internet connection and try again.",
    ],
    ['diarize:error', { mediaId: 'm1', error: 'no audio' }, 'Speaker detection failed: no audio'],
    ['diarize:model-progress', { downloadedMb: 8, totalMb: 32 }, 'Downloading speaker model… 8/32 MB'],
    ['whisper:model-progress', { downloadedMb: 40, totalMb: 142, model: 'base' }, 'Downloading speech model… 40/142 MB'],
    ['whisper:model-ready', { model: 'base' }, 'Speech model ready'],
    ['whisper:model-error', { model: 'base', error: 'write model tmp: No space left on device' }, "Speech model: Couldn't save the model. Check the free disk space."],
    [
      'whisper:model-error',
      { model: 'base', error: 'model download request failed: could not connect: Could not resolve host: huggingface.co' },
      "Speech model: Couldn't reach the download server. Check your internet connection and try again.",
    ],
    [
      'whisper:model-error',
      { model: 'vad', error: 'vad model checksum mismatch: got 00ff' },
      'Speech filter: The download arrived damaged. Try again. Transcribing without it for now, so silent stretches may get stray words.',
    ],
    ['diarize:error', { mediaId: 'm1', error: 'model download HTTP 404 Not Found' }, 'Speaker detection failed: The download server refused the file (HTTP 404). Try again later.'],
    ['enrich:summary-error', { mediaId: 'm1', error: 'engine down' }, 'TL;DR failed: engine down'],
    ['enrich:tasks-error', { mediaId: 'm1', error: 'engine down' }, 'Task extraction failed: engine down'],
    ['enrich:engine-fallback', { configured: 'Claude Code' }, 'Claude Code is no longer installed — using the local model'],
  ])('%s %j toasts %j', async (event, payload, toast) => {
    const { send, toasts } = setUp();
    await send(event, payload);
    expect(toasts).toEqual([toast]);
  });

  it('a recording that failed stays told through the toasts that follow, each until dismissed', async () => {
    const { send, toasts, controller } = setUp();
    await send('capture:error', { error: 'the recording ended by itself (the recorded window was closed); saving what was captured' });
    await send('capture:error', { error: 'no display' });
    await send('library:changed', { reason: 'capture' });
    // Long after any toast has gone.
    await vi.advanceTimersByTimeAsync(60_000);
    const told = () => controller.state.recordingProblems.map((p) => p.message);
    expect(told()).toEqual([
      'Recording failed: the recording ended by itself (the recorded window was closed); saving what was captured',
      'Recording failed: no display',
    ]);
    expect(toasts).toEqual(['Recording saved to library']);
    controller.dismissRecordingProblem(controller.state.recordingProblems[0].id);
    expect(told()).toEqual(['Recording failed: no display']);
  });

  it('offline, speaker detection failing on its model download gives one calm notice, not one per item', async () => {
    const { send, toasts, controller } = setUp();
    const told = vi.spyOn(controller, 'toast');
    const offline = 'model download request failed: could not connect: Could not resolve host: huggingface.co';
    for (const id of ['m1', 'm2', 'm3']) {
      await send('diarize:started', { mediaId: id });
      await send('diarize:error', { mediaId: id, error: offline });
    }
    await send('diarize:error', { mediaId: 'm4', error: 'diarization model download failed in a concurrent task' });
    expect(toasts).toEqual([
      "Speakers will be detected once the speaker model can download — quorvane keeps trying while you're offline.",
    ]);
    expect(told).toHaveBeenCalledTimes(1);
    // Once the model arrived and detection ran, a later offline spell is told again.
    await send('diarize:done', { mediaId: 'm1', speakers: 2, suggestions: {} });
    await send('diarize:error', { mediaId: 'm5', error: offline });
    expect(told).toHaveBeenCalledTimes(2);
  });

  it('model download toasts stay quiet while onboarding is shown', async () => {
    const { send, toasts, controller } = setUp();
    controller.store.set({ onboarding: 'needed' });
    await send('whisper:model-ready', { model: 'base' });
    expect(toasts).toEqual([]);
  });

  it('a finished recording (reason capture) clears processing, toasts and refreshes the list', async () => {
    const { send, toasts, controller, back } = setUp();
    controller.store.set({ capturePct: 40, captureFinalizing: true });
    await send('library:changed', { reason: 'capture' });
    expect(toasts).toEqual(['Recording saved to library']);
    expect(controller.state.capturePct).toBeNull();
    expect(controller.state.captureFinalizing).toBe(false);
    expect(back.count('list_media_page')).toBe(1);
    expect(controller.state.items).toHaveLength(2);
  });

  it.each([
    ['import', 1, 0],
    ['rename', 1, 0],
    ['note', 0, 1],
  ])('library:changed reason %s: %i listings, %i note-count loads', async (reason, listings, noteLoads) => {
    const { send, back } = setUp();
    await send('library:changed', { reason });
    expect(back.count('list_media_page')).toBe(listings);
    expect(back.count('note_counts') - listings).toBe(noteLoads);
  });

  it('a burst of library changes causes at most two refreshes', async () => {
    const { back, handlers } = setUp();
    back.holding.add('list_media_page');
    for (let i = 0; i < 5; i++) handlers.get('library:changed')!({ reason: 'import' });
    await settle(20);
    while (back.held.length > 0) {
      back.held.shift()!.release();
      await settle(40);
    }
    expect(back.count('list_media_page')).toBe(2);
  });

  it('stopping a recording: normal stop, discard and restart each end their own way', async () => {
    const { send, toasts, controller, back } = setUp();
    await send('capture:state', { recording: true, paused: false, starting: false });
    expect(controller.state.recPhase).toBe('recording');
    await send('capture:state', { recording: false, paused: false, starting: false });
    expect(controller.state.recPhase).toBe('idle');
    expect(back.count('show_main_window')).toBe(1);
    expect(toasts).toEqual(['Recording stopped — compressing…']);

    await send('capture:state', { recording: true, paused: false, starting: false });
    await send('rec:intent', { intent: 'discard' });
    await send('capture:state', { recording: false, paused: false, starting: false });
    expect(toasts.at(-1)).toBe('Recording discarded');
    expect(back.count('show_main_window')).toBe(1);
  });

  it('a restart intent cancels and starts again with the same target and stored audio choices', async () => {
    const back = new FakeBackEnd(0);
    back.handlers.set('capture_status', () => ({
      recording: true,
      captureDevtools: true,
      target: { mode: 'window', windowId: 77 },
    }));
    back.handlers.set('capture_cancel', () => null);
    back.handlers.set('capture_start', () => null);
    localStorage.setItem('qo-mic', '0');
    const { send, controller, toasts } = setUp(back);
    await send('capture:state', { recording: true, paused: false, starting: false });
    await send('rec:intent', { intent: 'restart' });
    expect(back.calls.map((c) => c.cmd).filter((c) => c.startsWith('capture_'))).toEqual([
      'capture_status',
      'capture_cancel',
      'capture_start',
    ]);
    expect(back.argsOf('capture_start')[0]).toMatchObject({ mic: false, systemAudio: true, mode: 'window', windowId: 77, captureDevtools: true });
    await send('capture:state', { recording: false, paused: false, starting: false });
    expect(toasts).toEqual([]);
    await send('capture:state', { recording: true, paused: false, starting: false });
    expect(controller.state.recIntent).toBe('none');
  });

  it('countdown phases follow capture:preroll', async () => {
    const { send, controller } = setUp();
    controller.store.set({ recPhase: 'drawer' });
    await send('capture:preroll', { active: true, label: '3' });
    expect(controller.state.recPhase).toBe('countdown');
    await send('capture:preroll', { active: false, cancelled: true });
    expect(controller.state.recPhase).toBe('drawer');
    await send('capture:preroll', { active: true });
    await send('capture:preroll', { active: false, cancelled: false });
    expect(controller.state.recPhase).toBe('idle');
  });

  it('shows the compression progress rounded', async () => {
    const { send, controller } = setUp();
    await send('capture:processing', { pct: 41.6, stem: 'rec' });
    expect(controller.state.capturePct).toBe(42);
  });

  it('an automatic title offers Undo, which renames back to the old title', async () => {
    const { send, controller, back } = setUp();
    await send('title:autogen', { mediaId: 'm001', oldTitle: 'Recording 1', newTitle: 'Budget review' });
    expect(controller.state.toast?.message).toBe('Renamed to “Budget review”');
    expect(controller.state.toast?.action?.label).toBe('Undo');
    controller.toaster.press();
    await settle(40);
    expect(back.argsOf('rename_media')).toEqual([{ id: 'm001', title: 'Recording 1' }]);
  });

  it('gives up a transcription that has not ended after the watchdog time', async () => {
    const { send, controller, toasts } = setUp();
    await send('transcribe:started', { mediaId: 'm1' });
    await send('diarize:started', { mediaId: 'm2' });
    expect(controller.state.transcribing).toEqual({ m1: true });
    vi.advanceTimersByTime(PIPELINE_WATCHDOG_MS - 1);
    expect(toasts).toEqual([]);
    await send('diarize:done', { mediaId: 'm2', speakers: 2, suggestions: {} });
    vi.advanceTimersByTime(1);
    expect(controller.state.transcribing).toEqual({});
    expect(toasts).toEqual(["Transcription didn't finish — try again"]);
  });

  it('camera bubble events store the camera choice; open-clip and the settings menu navigate', async () => {
    const { send, controller } = setUp();
    await send('bubble:summoned');
    expect(localStorage.getItem('qo-cam')).toBe('1');
    await send('bubble:dismissed');
    expect(localStorage.getItem('qo-cam')).toBe('0');
    await send('open-clip', { mediaId: 'm002', atMs: 1500 });
    expect([controller.state.detailId, controller.state.detailAtMs]).toEqual(['m002', 1500]);
    await send('menu:open-settings');
    expect(controller.state.nav).toBe('settings');
  });

  it('open-clip during the first-run onboarding leaves it and shows the clip', async () => {
    const { send, controller, back } = setUp();
    controller.store.set({ onboarding: 'needed', onboardingAt: 'sharing', nav: 'settings' });
    await send('open-clip', { mediaId: 'm002', atMs: null });
    expect(controller.state.onboarding).toBe('done');
    expect([controller.state.nav, controller.state.detailId, controller.state.detailAtMs]).toEqual(['library', 'm002', null]);
    expect(back.calls.map((c) => c.cmd)).toContain('skip_onboarding');
  });

  it('treats missing payload members as absent', async () => {
    const { send, toasts } = setUp();
    await send('capture:recovered', null);
    await send('transcribe:done', {});
    expect(toasts).toEqual(['Recovered 0 interrupted recordings', 'No speech detected']);
  });

  it('stops listening when disconnected', () => {
    const { stop, handlers } = setUp();
    expect(handlers.size).toBeGreaterThan(20);
    stop();
    expect(handlers.size).toBe(0);
  });
});
