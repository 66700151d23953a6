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

  it('stays shown through the toasts of the save until its Dismiss is pressed', async () => {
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
    const shown = () => [...root().querySelectorAll('[role="alert"] .qo-banner-text')].map((e) => e.textContent);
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
});
