import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { RecordingStep } from '../../src/views/onboarding/steps';
import { SettingsBackEnd, settle } from './fake_settings_back_end';
import { mountRoot } from '../support/mount_root';

describe('the first recording step', () => {
  const root = mountRoot();
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  async function show(back: SettingsBackEnd) {
    const controller = new LibraryController({ invoke: back.invoke, copyText: async () => {} });
    let done = 0;
    await act(() => render(<RecordingStep controller={controller} onDone={() => done++} onSkip={() => {}} />, root()));
    return { done: () => done };
  }
  const button = (text: string) => [...root().querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement | undefined;
  const phase = () => root().querySelector('.qo-step-body')?.getAttribute('data-phase');

  it('records with the chosen microphone and stops itself after ten seconds, not before', async () => {
    const back = new SettingsBackEnd({
      capture_start: () => null,
      capture_stop: () => null,
      list_media_page: () => [{ id: 'm1', title: 'Screen recording', relPath: 'r.mp4', durationMs: 10_400 }],
    });
    const step = await show(back);
    await act(() => (root().querySelector('input[type="checkbox"]') as HTMLInputElement).click());
    await act(async () => {
      button('Record 10 seconds')!.click();
      await settle();
    });
    expect(back.argsOf('capture_start')).toEqual([{ mic: false, systemAudio: true }]);
    expect(phase()).toBe('recording');
    await act(async () => {
      vi.advanceTimersByTime(9_800);
      await settle();
    });
    expect(back.argsOf('capture_stop')).toHaveLength(0);
    expect(root().querySelector('.qo-first-clock')?.textContent).toBe('Recording… 0:09 / 0:10');
    await act(async () => {
      vi.advanceTimersByTime(400);
      await settle();
    });
    expect(back.argsOf('capture_stop')).toHaveLength(1);
    expect(phase()).toBe('saving');
    // Later ticks stop nothing twice.
    await act(async () => {
      vi.advanceTimersByTime(2_000);
      await settle();
    });
    expect(back.argsOf('capture_stop')).toHaveLength(1);

    // The finished clip is shown once the library has it.
    const dispatch = (window as unknown as { __qoDispatchEvent: (name: string, payload: unknown) => void }).__qoDispatchEvent;
    await act(async () => {
      dispatch('library:changed', { reason: 'capture' });
      await settle();
    });
    expect(root().querySelector('.qo-first-clip')?.textContent).toBe('Screen recording · 0:10');
    await act(() => button('Continue')!.click());
    expect(step.done()).toBe(1);
  });

  it("counts the recording's own time: the wait for the first frame is not part of the ten seconds", async () => {
    // The recorder waits 3 s for its first frame, then reports its time from that frame on.
    let status = { recording: true, starting: true, paused: false, elapsedMs: 0 };
    const back = new SettingsBackEnd({
      capture_start: () => null,
      capture_stop: () => null,
      capture_status: () => status,
    });
    await show(back);
    await act(async () => {
      button('Record 10 seconds')!.click();
      await settle();
    });
    await act(async () => {
      vi.advanceTimersByTime(3_000);
      await settle();
    });
    expect(root().querySelector('.qo-first-clock')?.textContent).toBe('Recording… 0:00 / 0:10');
    const dispatch = (window as unknown as { __qoDispatchEvent: (name: string, payload: unknown) => void }).__qoDispatchEvent;
    status = { recording: true, starting: false, paused: false, elapsedMs: 200 };
    await act(async () => {
      dispatch('capture:state', { recording: true, paused: false, starting: false });
      await settle();
    });
    await act(async () => {
      vi.advanceTimersByTime(9_600);
      await settle();
    });
    expect(back.argsOf('capture_stop')).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(400);
      await settle();
    });
    expect(back.argsOf('capture_stop')).toHaveLength(1);
  });

  it.each([
    ['a cancelled countdown resets the step quietly', 'countdown cancelled', 'idle', false],
    ['another error says the recording failed', 'no display to record', 'failed', true],
  ])('%s', async (_, error, expected, shown) => {
    const back = new SettingsBackEnd({
      capture_start: () => {
        throw error;
      },
    });
    await show(back);
    await act(async () => {
      button('Record 10 seconds')!.click();
      await settle();
    });
    expect(phase()).toBe(expected);
    expect(root().textContent?.includes('Recording failed.')).toBe(shown);
    expect(root().textContent).not.toContain(error);
    expect(button('Record 10 seconds')).toBeDefined();
  });
});
