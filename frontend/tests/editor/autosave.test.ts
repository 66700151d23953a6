import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Autosave, AUTOSAVE_DELAY_MS } from '../../src/editor/autosave';
import { emptyDraft, type Draft } from '../../src/editor/draft';

function draftWithCut(cut: number): Draft {
  return { ...emptyDraft(), cuts: [cut] };
}

// A back end whose saves finish only when the test says so, recording the order of events.
function slowBackEnd() {
  const events: string[] = [];
  const pending: (() => void)[] = [];
  const save = vi.fn((mediaId: string, edits: Draft) => {
    events.push(`start ${mediaId} ${edits.cuts.join(',')}`);
    return new Promise<void>((done) =>
      pending.push(() => {
        events.push(`end ${mediaId}`);
        done();
      }),
    );
  });
  const finishNext = async () => {
    pending.shift()?.();
    await vi.advanceTimersByTimeAsync(0);
  };
  return { events, save, finishNext, pending };
}

describe('the editor autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('writes once, 500 ms after the last of a burst of changes, with the latest draft', async () => {
    const back = slowBackEnd();
    const saver = new Autosave({ save: back.save });
    saver.change('a', draftWithCut(0.1));
    await vi.advanceTimersByTimeAsync(300);
    saver.change('a', draftWithCut(0.2));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS - 1);
    expect(back.save).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(back.save).toHaveBeenCalledTimes(1);
    expect(back.save.mock.calls[0][1].cuts).toEqual([0.2]);
  });

  it('writes the pending draft of the previous item before the next item is edited', async () => {
    const back = slowBackEnd();
    const saver = new Autosave({ save: back.save });
    saver.change('first', draftWithCut(0.3));
    await vi.advanceTimersByTimeAsync(100);
    saver.change('second', draftWithCut(0.6));
    await vi.advanceTimersByTimeAsync(0);
    // The first draft left at once, the second waits for its own 500 ms.
    expect(back.events).toEqual(['start first 0.3']);
    await back.finishNext();
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(back.events).toEqual(['start first 0.3', 'end first', 'start second 0.6']);
  });

  it('runs the writes strictly one after another, never two at once', async () => {
    const back = slowBackEnd();
    const saver = new Autosave({ save: back.save });
    saver.change('a', draftWithCut(0.1));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    saver.change('a', draftWithCut(0.2));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    // The second write waits until the first has ended.
    expect(back.events).toEqual(['start a 0.1']);
    await back.finishNext();
    expect(back.events).toEqual(['start a 0.1', 'end a', 'start a 0.2']);
    await back.finishNext();
  });

  it('only logs a failing write, and the next write still goes out', async () => {
    const log = vi.fn();
    const save = vi.fn().mockRejectedValueOnce('disk full').mockResolvedValue(null);
    const saver = new Autosave({ save, log });
    saver.change('a', draftWithCut(0.1));
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(log).toHaveBeenCalledWith(expect.stringContaining('disk full'));
    saver.change('a', draftWithCut(0.2));
    await saver.flush();
    expect(save).toHaveBeenCalledTimes(2);
  });

  it('flush writes what is pending at once and waits for it', async () => {
    const save = vi.fn().mockResolvedValue(null);
    const saver = new Autosave({ save });
    saver.change('a', draftWithCut(0.4));
    await saver.flush();
    expect(save).toHaveBeenCalledTimes(1);
    expect(saver.hasPending).toBe(false);
    await vi.advanceTimersByTimeAsync(AUTOSAVE_DELAY_MS);
    expect(save).toHaveBeenCalledTimes(1);
  });
});
