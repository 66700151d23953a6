import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { mountRoot } from './support/mount_root';

// The bar's page talks to the back end only through ipc: a status it answers and the events it
// listens to are all a test needs to drive its clock.
const back = vi.hoisted(() => ({
  status: {} as Record<string, unknown>,
  listeners: new Map<string, (payload: unknown) => void>(),
  calls: [] as [string, unknown][],
  // While set, a pause or resume is answered only when the test lets it.
  hold: false,
  held: [] as (() => void)[],
}));
vi.mock('../src/ipc', () => ({
  invoke: async (cmd: string, args?: unknown) => {
    back.calls.push([cmd, args]);
    if (back.hold && (cmd === 'capture_pause' || cmd === 'capture_resume')) {
      await new Promise<void>((answer) => back.held.push(answer));
    }
    return cmd === 'capture_status' ? { ...back.status } : null;
  },
  emit: async () => undefined,
  listen: (name: string, fn: (payload: unknown) => void) => {
    back.listeners.set(name, fn);
    return () => back.listeners.delete(name);
  },
}));

import { RecordControlsView } from '../src/views/overlays/record_controls_view';

function recording(patch: Record<string, unknown>) {
  return { recording: true, paused: false, starting: false, canPause: true, target: { mode: 'display' }, ...patch };
}

describe("the controls bar's clock", () => {
  const root = mountRoot();
  beforeEach(() => {
    vi.useFakeTimers();
    back.listeners.clear();
  });
  afterEach(() => vi.useRealTimers());

  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  const clock = () => root().querySelector('[data-testid="controls-time"]')?.textContent;
  const pass = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
      await settle();
    });
  };
  async function show(status: Record<string, unknown>) {
    back.status = status;
    await act(async () => {
      render(<RecordControlsView />, root());
      await settle();
    });
  }
  // The back end's state changes; the bar hears of it and asks for the status again.
  async function becomes(status: Record<string, unknown>) {
    back.status = status;
    await act(async () => {
      back.listeners.get('capture:state')?.({ recording: true, paused: status.paused, starting: status.starting });
      await settle();
    });
  }

  it.each([
    ['counts on while recording', recording({ elapsedMs: 5_000 }), '0:05', '0:15'],
    ['stands still while paused', recording({ paused: true, elapsedMs: 5_000 }), '0:05', '0:05'],
    ['says it is starting until the recorder runs', recording({ starting: true, elapsedMs: 0 }), 'Starting…', 'Starting…'],
  ])('%s', async (_, status, first, tenSecondsLater) => {
    await show(status);
    expect(clock()).toBe(first);
    await pass(10_000);
    expect(clock()).toBe(tenSecondsLater);
  });

  it('stops at the pause and counts on from the same time after the resume', async () => {
    await show(recording({ elapsedMs: 61_000 }));
    await pass(2_000);
    expect(clock()).toBe('1:03');
    // Paused at 1:03 by the back end's clock.
    await becomes(recording({ paused: true, elapsedMs: 63_000 }));
    await pass(30_000);
    expect(clock()).toBe('1:03');
    await becomes(recording({ elapsedMs: 63_000 }));
    await pass(4_000);
    expect(clock()).toBe('1:07');
  });

  // A pause closes its segment before it answers: the bar turns at the press, and a Resume pressed
  // meanwhile goes out once the pause has answered, not as a second pause.
  it('turns at the press, stops the time there, and sends a Resume pressed before the answer after it', async () => {
    const button = () => root().querySelector<HTMLButtonElement>('.qo-controls-pause')!;
    const press = async () => {
      await act(async () => {
        button().click();
        await settle();
      });
    };
    const sent = () => back.calls.map(([cmd]) => cmd).filter((cmd) => cmd === 'capture_pause' || cmd === 'capture_resume');
    const answer = async () => {
      await act(async () => {
        back.held.shift()?.();
        await settle();
      });
    };
    back.calls = [];
    back.hold = true;
    try {
      await show(recording({ elapsedMs: 10_000 }));
      await pass(2_000);
      await press();
      expect(button().textContent).toBe('Resume');
      await pass(5_000);
      expect(clock()).toBe('0:12');
      await press();
      expect(button().textContent).toBe('Pause');
      expect(sent()).toEqual(['capture_pause']);
      // The pause is done; the resume goes out, and the time waits for it.
      await becomes(recording({ paused: true, elapsedMs: 12_000 }));
      await answer();
      expect(sent()).toEqual(['capture_pause', 'capture_resume']);
      expect(button().textContent).toBe('Pause');
      await pass(3_000);
      expect(clock()).toBe('0:12');
      await becomes(recording({ starting: true, elapsedMs: 12_000 }));
      await answer();
      await pass(1_000);
      expect(clock()).toBe('Starting…');
      await becomes(recording({ elapsedMs: 12_000 }));
      await pass(3_000);
      expect(clock()).toBe('0:15');
      expect(sent()).toEqual(['capture_pause', 'capture_resume']);
    } finally {
      back.hold = false;
      back.held.splice(0).forEach((answer) => answer());
    }
  });
});

describe("the controls bar's width", () => {
  const root = mountRoot();
  beforeEach(() => {
    vi.useFakeTimers();
    back.listeners.clear();
    back.calls = [];
  });
  afterEach(() => vi.useRealTimers());

  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  const pass = async (ms: number) => {
    await act(async () => {
      vi.advanceTimersByTime(ms);
      await settle();
    });
  };
  const hover = async (inside: boolean) => {
    await act(async () => {
      back.listeners.get('controls:hover')?.({ inside });
      await settle();
    });
  };
  const widths = () =>
    back.calls.filter(([cmd]) => cmd === 'set_controls_expanded').map(([, a]) => (a as { expanded: boolean }).expanded);

  // While the bar is wide the back end says where the pointer is at every look: the leave it
  // repeats must not put off the narrowing it started.
  it('narrows once the pointer has been away its wait, however often that is said', async () => {
    back.status = recording({ elapsedMs: 0 });
    await act(async () => {
      render(<RecordControlsView />, root());
      await settle();
    });
    await hover(true);
    await pass(400);
    expect(widths()).toEqual([true]);
    await hover(false);
    for (let look = 0; look < 4; look++) {
      await pass(100);
      await hover(false);
    }
    await pass(100);
    expect(widths()).toEqual([true, false]);
  });
});
