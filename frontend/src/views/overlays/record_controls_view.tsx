import { useEffect, useRef, useState } from 'preact/hooks';
import { emit, invoke, listen } from '../../ipc';
import { usePauseToggle } from '../../pause_toggle';
import { clockText, dragSettle, HOLD_MS, holdToAct } from './overlay_rules';
import { dragWindow } from './window_drag';
import { refreshBeforeReveal } from '../../reveal';

type Status = {
  recording: boolean;
  paused: boolean;
  starting: boolean;
  canPause: boolean;
  elapsedMs: number | null;
  target: { mode?: string; displayId?: number | null } | null;
};

// A button that acts after being held for a second, filling while held; a keyboard activation
// acts at once. The hold is made once: the bar redraws four times a second, and a hold made anew
// on each redraw could not be released. The pointer is captured, so the bar changing its layout
// under a held button does not end the hold.
function HoldButton({ label, act }: { label: string; act: () => void }) {
  const latest = useRef(act);
  latest.current = act;
  const [holding, setHolding] = useState(false);
  const hold = useRef<ReturnType<typeof holdToAct> | null>(null);
  if (hold.current === null) {
    hold.current = holdToAct(() => {
      setHolding(false);
      latest.current();
    }, HOLD_MS);
  }
  const release = () => {
    hold.current?.release();
    setHolding(false);
  };
  useEffect(() => release, []);
  return (
    <button
      class={`qo-hold${holding ? ' qo-holding' : ''}`}
      style={{ ['--qo-hold-ms' as string]: `${HOLD_MS}ms` }}
      title={`Hold to ${label.toLowerCase()}`}
      onPointerDown={(e) => {
        (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
        setHolding(true);
        hold.current?.press();
      }}
      onPointerUp={release}
      onPointerCancel={release}
      onKeyDown={(e) => {
        if (e.key === 'Enter' || e.key === ' ') latest.current();
      }}
    >
      {label}
    </button>
  );
}

// The Record button of a bar shown before a recording exists waits this long, so the click
// that brought the bar up cannot start a recording.
const RECORD_HOLD_OFF_MS = 5000;

// The window is widened to this many points (its right edge staying put) before the wide layout
// shows, so no button is drawn where the window does not reach yet.
const EXPANDED_WIDTH = 420;
const EXPAND_SHOW_MS = 50;
const COLLAPSE_CALL_MS = 160;
const CHANGE_GAP_MS = 300;
const LEAVE_WAIT_MS = 300;

// The floating bar during a recording: time, pause or resume, restart, discard and stop, the
// camera and the notes; it widens to the left while the pointer is over it. The buttons of the
// narrow bar keep their place on the screen when it widens (the window keeps its right edge and
// the extra buttons come in on the left), so a button aimed at is still under the pointer when
// it is clicked.
export function RecordControlsView() {
  const [status, setStatus] = useState<Status | null>(null);
  const [now, setNow] = useState(Date.now());
  const [expanded, setExpanded] = useState(false);
  // The wide layout, shown once the window is wide enough for it.
  const [wide, setWide] = useState(false);
  const [bubble, setBubble] = useState(false);
  const [recordReady, setRecordReady] = useState(false);
  // The bar's window lives hidden between recordings: the wait starts again each time it shows.
  useEffect(() => {
    let timer = setTimeout(() => setRecordReady(true), RECORD_HOLD_OFF_MS);
    const shown = () => {
      if (document.visibilityState !== 'visible') return;
      clearTimeout(timer);
      setRecordReady(false);
      timer = setTimeout(() => setRecordReady(true), RECORD_HOLD_OFF_MS);
    };
    document.addEventListener('visibilitychange', shown);
    return () => {
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', shown);
    };
  }, []);
  const base = useRef<{ at: number; elapsed: number }>({ at: Date.now(), elapsed: 0 });
  const refresh = async () => {
    try {
      const s = await invoke('capture_status');
      base.current = { at: Date.now(), elapsed: s.elapsedMs ?? 0 };
      setStatus(s);
    } catch {
      // Without a status the bar shows its record button.
    }
  };
  useEffect(() => {
    void refresh();
    const stops = [
      // Its time and pause state are the recording's as it shows, not those it was hidden with.
      refreshBeforeReveal(refresh),
      listen('capture:state', (s) => {
        if (!s.recording) {
          base.current = { at: Date.now(), elapsed: 0 };
          startOver();
          void invoke('hide_record_controls');
        }
        void refresh();
      }),
      listen('controls:hover', (h) => {
        inside.current = h.inside;
        reconsider();
      }),
      listen('bubble:summoned', () => setBubble(true)),
      listen('bubble:dismissed', () => setBubble(false)),
    ];
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => {
      stops.forEach((s) => s());
      clearInterval(timer);
    };
  }, []);
  // Expansion: the pointer over the bar widens it; it narrows again 300 ms after the pointer
  // left, but not while paused or while a button is held; one change waits 300 ms after another.
  const inside = useRef(false);
  const pressed = useRef(false);
  // Paused as the button shows it: from the press on, not only once the back end has answered.
  const toggle = usePauseToggle(status?.recording ? status.paused : null, status);
  const paused = useRef(false);
  paused.current = toggle.paused;
  const current = useRef(false);
  const lastChange = useRef(0);
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  // What the pending change makes the bar: the back end says where the pointer is again and
  // again while the bar is wide, and a repeat must not put off the change it already waits for.
  const pendingWant = useRef(false);
  const wanted = () => inside.current || (current.current && (paused.current || pressed.current));
  const apply = (want: boolean) => {
    current.current = want;
    lastChange.current = Date.now();
    setExpanded(want);
    if (want) {
      void invoke('set_controls_expanded', { expanded: true }).catch(() => undefined);
      const shown = setTimeout(() => setWide(current.current), EXPAND_SHOW_MS);
      const onResize = () => {
        if (window.innerWidth >= EXPANDED_WIDTH - 1) {
          clearTimeout(shown);
          setWide(current.current);
        }
      };
      window.addEventListener('resize', onResize, { once: true });
    } else {
      setWide(false);
      setTimeout(() => {
        if (!current.current) void invoke('set_controls_expanded', { expanded: false }).catch(() => undefined);
      }, COLLAPSE_CALL_MS);
    }
  };
  const reconsider = () => {
    const want = wanted();
    if (pending.current !== null) {
      if (pendingWant.current === want) return;
      clearTimeout(pending.current);
      pending.current = null;
    }
    if (want === current.current) return;
    const wait = Math.max(0, lastChange.current + CHANGE_GAP_MS - Date.now()) + (want ? 0 : LEAVE_WAIT_MS);
    pendingWant.current = want;
    pending.current = setTimeout(() => {
      pending.current = null;
      const still = wanted();
      if (still !== current.current) apply(still);
    }, wait);
  };
  // A resume with the pointer already gone lets the bar narrow.
  useEffect(() => reconsider(), [toggle.paused]);
  // The bar's window is hidden between recordings and shown again narrow, wherever the pointer
  // was when it went: it starts over from there. Once when the recording ends (the bar hides
  // itself then), and again when the engine tells the page it is hidden, which it may do late.
  function startOver() {
    if (pending.current !== null) clearTimeout(pending.current);
    pending.current = null;
    inside.current = pressed.current = current.current = false;
    setExpanded(false);
    setWide(false);
  }
  useEffect(() => {
    const reset = () => {
      if (document.visibilityState === 'visible') return;
      startOver();
    };
    document.addEventListener('visibilitychange', reset);
    return () => document.removeEventListener('visibilitychange', reset);
  }, []);
  useEffect(() => {
    const released = () => {
      if (!pressed.current) return;
      pressed.current = false;
      reconsider();
    };
    window.addEventListener('pointerup', released);
    window.addEventListener('pointercancel', released);
    return () => {
      window.removeEventListener('pointerup', released);
      window.removeEventListener('pointercancel', released);
      if (pending.current !== null) clearTimeout(pending.current);
    };
  }, []);
  // Dragged by its face (not its buttons), and kept on its display once the drag settles.
  const settle = useRef(dragSettle(() => void invoke('clamp_control_pair').catch(() => undefined)));
  useEffect(() => () => settle.current.stop(), []);
  const barEvents = {
    onPointerEnter: () => {
      inside.current = true;
      reconsider();
    },
    onPointerLeave: () => {
      inside.current = false;
      reconsider();
    },
    onPointerDown: (e: PointerEvent) => {
      pressed.current = true;
      if ((e.target as HTMLElement).closest('button')) return;
      dragWindow(e, () => settle.current.moved());
    },
  };
  // The time runs only while the back end records and no pause is asked for: it stops at the
  // press, and after a resume it waits for the recorder's first frame.
  const running = status?.recording && !status.paused && !status.starting && !toggle.paused;
  // `now` may be from before the last status read: the time never goes back for it.
  const elapsed = running ? base.current.elapsed + Math.max(0, now - base.current.at) : base.current.elapsed;
  const pressPause = () => {
    if (running) base.current = { at: Date.now(), elapsed: base.current.elapsed + (Date.now() - base.current.at) };
    toggle.press();
  };
  if (!status?.recording) {
    return (
      <main class="qo-overlay qo-controls" {...barEvents}>
        <button disabled={!recordReady} onClick={() => void emit('rec:start-request')}>
          Record
        </button>
      </main>
    );
  }
  const displayRecording = status.target?.mode === 'display';
  return (
    <main class={`qo-overlay qo-controls${wide ? ' qo-controls-expanded' : ''}`} data-expanded={expanded} {...barEvents}>
      {wide && (
        <>
          <HoldButton label="Restart" act={() => void emit('rec:intent', { intent: 'restart' })} />
          <HoldButton
            label="Discard"
            act={() => void emit('rec:intent', { intent: 'discard' }).then(() => invoke('capture_cancel'))}
          />
          {displayRecording && (
            <button
              onClick={() => {
                if (bubble) {
                  void emit('bubble:dismissed');
                  void invoke('hide_camera_bubble');
                } else {
                  void invoke('show_camera_bubble', { displayId: status.target?.displayId ?? null });
                  void emit('bubble:summoned');
                }
              }}
            >
              Camera
            </button>
          )}
          <button onClick={() => void invoke('toggle_notepad')}>Notes</button>
        </>
      )}
      {toggle.refused ? (
        <span class="qo-controls-refused" role="alert" title={toggle.refused.why}>
          {toggle.refused.words}
        </span>
      ) : (
        <span class="qo-controls-time" data-testid="controls-time">
          {status.starting && !toggle.paused ? 'Starting…' : clockText(elapsed)}
        </span>
      )}
      <button
        class="qo-controls-pause"
        disabled={!status.canPause}
        title={status.canPause ? undefined : 'pause requires ffmpeg'}
        aria-busy={toggle.busy}
        onClick={pressPause}
      >
        {toggle.paused ? 'Resume' : 'Pause'}
      </button>
      <HoldButton label="Stop" act={() => void invoke('capture_stop')} />
    </main>
  );
}
