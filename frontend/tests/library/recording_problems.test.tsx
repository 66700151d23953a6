import { describe, expect, it } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { LibraryController } from '../../src/library/controller';
import { connectEventHub } from '../../src/library/event_hub';
import { useStore } from '../../src/library/store';
import { RecordingProblems } from '../../src/views/library/library_app';
import { mountRoot } from '../support/mount_root';
import { FakeBackEnd, settle } from './fake_back_end';

describe('why a recording ended, on the page', () => {
  const root = mountRoot();

  function View({ controller }: { controller: LibraryController }) {
    const state = useStore(controller.store);
    return <RecordingProblems state={state} controller={controller} />;
  }

  async function mounted() {
    const back = new FakeBackEnd(1);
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
    await act(async () => {
      render(<View controller={controller} />, root());
      await settle(20);
    });
    return handlers;
  }
  const shown = () => [...root().querySelectorAll('[role="alert"] .qo-banner-text')].map((e) => e.textContent);

  it('stays shown through the toasts of the save until its Dismiss is pressed', async () => {
    const handlers = await mounted();
    expect(shown()).toEqual([]);

    await act(async () => {
      handlers.get('capture:error')!({ error: 'the recording ended by itself (the recorded window was closed); saving what was captured' });
      handlers.get('capture:error')!({ error: 'no display' });
      handlers.get('library:changed')!({ reason: 'capture' });
      await settle(40);
    });
    expect(shown()).toEqual([
      'Recording failed: the recording ended by itself (the recorded window was closed); saving what was captured',
      'Recording failed: no display',
    ]);

    await act(async () => {
      root().querySelector<HTMLButtonElement>('[role="alert"] button')!.click();
      await settle(5);
    });
    expect(shown()).toEqual(['Recording failed: no display']);
  });
  // What the Wayland recorder and a stall left out say, word for word as the back end sends them.
  it('shows the screen-cast endings and a stall in their own words, each until dismissed', async () => {
    const handlers = await mounted();
    const pipewire =
      "PipeWire, the desktop's screen-cast service, stopped; start a new recording once it runs again (logging out and back in restarts it)";
    const noAnswer =
      "the desktop's screen-sharing portal did not answer for 30 seconds, so nothing was recorded (if this keeps happening, its screen-cast service has stopped: log out and back in)";
    const stall =
      'the screen did not answer for 3.2 s at 0:06; those seconds are left out of the recording (picture and sound alike), which went on';
    const cases: Array<[string, Record<string, string>, string]> = [
      [
        'capture:error',
        { error: 'the desktop ended the screen cast (its screen-sharing Stop), so the recording stopped; what was recorded until then is saved' },
        'Recording failed: the desktop ended the screen cast (its screen-sharing Stop), so the recording stopped; what was recorded until then is saved',
      ],
      [
        'capture:error',
        { error: `the recording ended by itself (${pipewire}); saving what was captured` },
        `Recording failed: the recording ended by itself (${pipewire}); saving what was captured`,
      ],
      [
        'capture:error',
        { error: `couldn't start the screen recording: ${noAnswer}` },
        `Recording failed: couldn't start the screen recording: ${noAnswer}`,
      ],
      [
        'capture:error',
        { error: "couldn't start the screen recording: capture start failed: the screen-cast stream cannot be read: the pipeline did not start (press Start again to choose what to share)" },
        "Recording failed: couldn't start the screen recording: capture start failed: the screen-cast stream cannot be read: the pipeline did not start (press Start again to choose what to share)",
      ],
      ['capture:stalled', { message: stall }, `Recording stalled: ${stall}`],
    ];
    await act(async () => {
      for (const [event, payload] of cases) handlers.get(event)!(payload);
      handlers.get('library:changed')!({ reason: 'capture' });
      await settle(40);
    });
    expect(shown()).toEqual(cases.map(([, , words]) => words));

    // Dismissed one by one, from the last: the others stay.
    for (let left = cases.length - 1; left >= 0; left--) {
      await act(async () => {
        [...root().querySelectorAll<HTMLButtonElement>('[role="alert"] button')].at(-1)!.click();
        await settle(5);
      });
      expect(shown()).toEqual(cases.slice(0, left).map(([, , words]) => words));
    }
  });
});
