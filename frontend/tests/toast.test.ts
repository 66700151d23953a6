import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createToaster, toastDuration, type Toast } from '../src/toast';

describe('toastDuration', () => {
  it.each([
    ['x'.repeat(10), false, 2200],
    ['', false, 2200],
    ['x'.repeat(27), false, 2200],
    ['x'.repeat(28), false, 2240],
    ['x'.repeat(50), false, 4000],
    ['x'.repeat(112), false, 8960],
    ['x'.repeat(113), false, 9000],
    ['x'.repeat(200), false, 9000],
    ['😀'.repeat(50), false, 4000],
    ['Moved to trash', true, 6000],
    ['x'.repeat(200), true, 6000],
  ])('%j (action: %s) stays %s ms', (message, hasAction, ms) => {
    expect(toastDuration(message, hasAction)).toBe(ms);
  });
});

describe('createToaster', () => {
  let shown: (Toast | null)[];
  beforeEach(() => {
    vi.useFakeTimers();
    shown = [];
  });
  afterEach(() => vi.useRealTimers());

  const last = () => shown[shown.length - 1];

  it('hides a plain toast after its duration', () => {
    const toaster = createToaster((t) => shown.push(t));
    toaster.show('Saved');
    expect(last()?.message).toBe('Saved');
    vi.advanceTimersByTime(2199);
    expect(toaster.current()?.message).toBe('Saved');
    vi.advanceTimersByTime(1);
    expect(toaster.current()).toBeNull();
    expect(last()).toBeNull();
  });

  it('replaces the shown toast, and the old one no longer hides the new one', () => {
    const toaster = createToaster((t) => shown.push(t));
    toaster.show('first');
    vi.advanceTimersByTime(2000);
    toaster.show('x'.repeat(50));
    vi.advanceTimersByTime(300);
    expect(toaster.current()?.message).toBe('x'.repeat(50));
    vi.advanceTimersByTime(3699);
    expect(toaster.current()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(toaster.current()).toBeNull();
  });

  it('runs the action once when pressed and hides the toast; an unpressed action lapses after 6 s', () => {
    const toaster = createToaster((t) => shown.push(t));
    const undo = vi.fn();
    toaster.show('Moved to trash', { label: 'Undo', run: undo });
    toaster.press();
    expect(undo).toHaveBeenCalledTimes(1);
    expect(toaster.current()).toBeNull();
    toaster.press();
    expect(undo).toHaveBeenCalledTimes(1);

    toaster.show('Moved to trash', { label: 'Undo', run: undo });
    vi.advanceTimersByTime(5999);
    expect(toaster.current()?.action?.label).toBe('Undo');
    vi.advanceTimersByTime(1);
    expect(toaster.current()).toBeNull();
    expect(undo).toHaveBeenCalledTimes(1);
  });
});
