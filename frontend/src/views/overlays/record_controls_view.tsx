import { useEffect, useRef, useState } from 'preact/hooks';
import { emit, invoke, listen } from '../../ipc';
import { clockText, HOLD_MS, holdToAct } from './overlay_rules';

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

// The floating bar during a recording: time, pause or resume, restart, discard and stop, the
// camera and the notes; it widens while the pointer is over it.
export function RecordControlsView() {
  const [status, setStatus] = useState<Status | null>(null);
  const [now, setNow] = useState(Date.now());
  const [expanded, setExpanded] = useState(false);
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
      listen('capture:state', (s) => {
        if (!s.recording) {
          base.current = { at: Date.now(), elapsed: 0 };
          void invoke('hide_record_controls');
        }
        void refresh();
      }),
      listen('controls:hover', (h) => setExpandedSoon(h.inside)),
      listen('bubble:summoned', () => setBubble(true)),
      listen('bubble:dismissed', () => setBubble(false)),
    ];
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => {
      stops.forEach((s) => s());
      clearInterval(timer);
    };
  }, []);
  const lastChange = useRef(0);
  const setExpandedSoon = (want: boolean) => {
    const wait = Math.max(0, lastChange.current + 300 - Date.now()) + (want ? 0 : 300);
    setTimeout(() => {
      setExpanded((current) => {
        if (current === want) return current;
        lastChange.current = Date.now();
        void invoke('set_controls_expanded', { expanded: want });
        return want;
      });
    }, wait);
  };
  const running = status?.recording && !status.paused && !status.starting;
  const elapsed = running ? base.current.elapsed + (now - base.current.at) : base.current.elapsed;
  if (!status?.recording) {
    return (
      <main class="qo-overlay qo-controls">
        <button disabled={!recordReady} onClick={() => void emit('rec:start-request')}>
          Record
        </button>
      </main>
    );
  }
  const displayRecording = status.target?.mode === 'display';
  return (
    <main class={`qo-overlay qo-controls${expanded ? ' qo-controls-expanded' : ''}`}>
      <span class="qo-controls-time" data-testid="controls-time">
        {status.starting ? 'Starting…' : clockText(elapsed)}
      </span>
      <button
        disabled={!status.canPause}
        title={status.canPause ? undefined : 'pause requires ffmpeg'}
        onClick={() => void invoke(status.paused ? 'capture_resume' : 'capture_pause').then(refresh)}
      >
        {status.paused ? 'Resume' : 'Pause'}
      </button>
      <HoldButton label="Stop" act={() => void invoke('capture_stop')} />
      {expanded && (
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
    </main>
  );
}
