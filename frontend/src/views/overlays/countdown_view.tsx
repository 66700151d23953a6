import { useEffect, useState } from 'preact/hooks';
import { emit, listen } from '../../ipc';

type Tick = { n: number; label: string; paused: boolean };

// The count before a recording: numbers from the back end's ticks, and pause, start now and
// cancel as actions the back end acts on.
export function CountdownView({ start }: { start: number }) {
  const [tick, setTick] = useState<Tick>({ n: start, label: 'Recording starts in…', paused: false });
  useEffect(() => {
    const stop = listen('countdown:tick', (t) => setTick(t));
    // The face is painted once the first frame after it shows is drawn. The window is kept hidden
    // between counts, so each showing starts over from the route's number.
    const painted = () =>
      requestAnimationFrame(() => requestAnimationFrame(() => void emit('countdown:ready', {}).catch(() => undefined)));
    const onVisibility = () => {
      if (document.visibilityState !== 'visible') return;
      setTick({ n: start, label: 'Recording starts in…', paused: false });
      painted();
    };
    painted();
    document.addEventListener('visibilitychange', onVisibility);
    const onKey = (e: KeyboardEvent) => {
      if (e.key === ' ') void emit('countdown:action', { action: 'toggle' });
      if (e.key === 's' || e.key === 'S') void emit('countdown:action', { action: 'skip' });
      if (e.key === 'Escape') void emit('countdown:action', { action: 'cancel' });
    };
    window.addEventListener('keydown', onKey);
    return () => {
      stop();
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [start]);
  const act = (action: 'toggle' | 'skip' | 'cancel') => () => void emit('countdown:action', { action });
  return (
    <main class="qo-overlay qo-countdown">
      <div class="qo-countdown-card">
        <div class="qo-countdown-ring" data-testid="countdown-number">
          {tick.n}
        </div>
        <p class="qo-countdown-label">{tick.paused ? 'Paused' : tick.label || 'Recording starts in…'}</p>
        <div class="qo-countdown-actions">
          <button onClick={act('toggle')}>{tick.paused ? 'Resume' : 'Pause'} <kbd>Space</kbd></button>
          <button onClick={act('skip')}>Start now <kbd>S</kbd></button>
          <button onClick={act('cancel')}>Cancel <kbd>Esc</kbd></button>
        </div>
      </div>
    </main>
  );
}
