import { useEffect, useRef, useState } from 'preact/hooks';
import { emit, invoke, listen } from '../../ipc';
import { readBubbleSize, writeBubbleSize } from '../../storage';
import { bubbleSize } from './overlay_rules';
import { dragWindow } from './window_drag';

// After the window was moved it is kept inside its display, once soon and once more later (the
// window manager may still be placing it).
const CLAMP_AFTER_MS = [250, 1200];

// The camera on screen, round or as a 16:9 tile; it parks itself in its corner when it opens
// and keeps itself inside its display after it is moved.
export function CameraBubbleView({ rectangular, camera }: { rectangular: boolean; camera?: string }) {
  const [rect, setRect] = useState(rectangular);
  const [off, setOff] = useState(false);
  const video = useRef<HTMLVideoElement>(null);
  const [width, setWidth] = useState(() => readBubbleSize(rect) ?? (rect ? 360 : 140));
  useEffect(() => {
    let stream: MediaStream | null = null;
    const open = async () => {
      try {
        const video_: MediaTrackConstraints = { width: { ideal: 1280 }, height: { ideal: 720 } };
        if (camera) {
          const devices = await navigator.mediaDevices.enumerateDevices();
          const match = devices.find((d) => d.kind === 'videoinput' && d.label.includes(camera));
          if (match) video_.deviceId = { exact: match.deviceId };
        }
        stream = await navigator.mediaDevices.getUserMedia({ video: video_, audio: false });
        if (video.current) video.current.srcObject = stream;
      } catch {
        setOff(true);
      }
      void emit('bubble:live');
    };
    void open();
    const stops = [
      listen('bubble:shape', (s) => setRect(s.rect)),
      listen('bubble:shown', () => undefined),
    ];
    const parked = setTimeout(() => {
      void invoke('corner_camera_bubble').finally(() => void emit('bubble:ready'));
    }, 120);
    return () => {
      clearTimeout(parked);
      stops.forEach((s) => s());
      stream?.getTracks().forEach((t) => t.stop());
    };
  }, []);
  useEffect(() => setWidth(readBubbleSize(rect) ?? (rect ? 360 : 140)), [rect]);
  const size = bubbleSize(width, rect);
  const clamps = useRef<ReturnType<typeof setTimeout>[]>([]);
  const moved = () => {
    clamps.current.forEach(clearTimeout);
    clamps.current = CLAMP_AFTER_MS.map((ms) => setTimeout(() => void invoke('clamp_camera_bubble').catch(() => undefined), ms));
  };
  useEffect(() => () => clamps.current.forEach(clearTimeout), []);
  const grip = (e: PointerEvent) => {
    e.stopPropagation();
    const x0 = e.screenX;
    const y0 = e.screenY;
    const w0 = size.width;
    let last = w0;
    const move = (m: PointerEvent) => {
      last = bubbleSize(w0 + Math.max(m.screenX - x0, m.screenY - y0), rect).width;
      setWidth(last);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      writeBubbleSize(rect, last);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
  return (
    <main
      class={`qo-overlay qo-bubble${rect ? ' qo-bubble-rect' : ''}`}
      style={{ width: `${size.width}px`, height: `${size.height}px` }}
      onPointerDown={(e) => {
        // The close button and the grip are not handles for moving it.
        if ((e.target as HTMLElement).closest('button, .qo-bubble-grip')) return;
        dragWindow(e, moved);
      }}
    >
      {off ? <p class="qo-bubble-off">camera off</p> : <video ref={video} autoplay muted playsInline />}
      <button
        class="qo-bubble-close"
        aria-label="Close"
        onClick={() => void emit('bubble:dismissed').then(() => invoke('hide_camera_bubble'))}
      >
        ✕
      </button>
      <span class="qo-bubble-grip" onPointerDown={grip} />
    </main>
  );
}
