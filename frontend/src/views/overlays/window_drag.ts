import { invoke } from '../../ipc';
import { dragTarget } from './overlay_rules';

// Moves the page's own window with the pointer from a press on it until the release: the pointer
// is captured, so the window moving under it does not end the drag. Only one move is in flight
// at a time, the latest place winning. `moved` is told after every move asked for.
export function dragWindow(e: PointerEvent, moved: () => void): void {
  if (e.button !== 0) return;
  const grip = e.currentTarget as HTMLElement;
  const start = { screenX: e.screenX, screenY: e.screenY, clientX: e.clientX, clientY: e.clientY };
  grip.setPointerCapture?.(e.pointerId);
  let busy = false;
  let wanted: { x: number; y: number } | null = null;
  const send = () => {
    if (busy || wanted === null) return;
    const at = wanted;
    wanted = null;
    busy = true;
    void invoke('plugin:window|set_position', at)
      .catch(() => undefined)
      .finally(() => {
        busy = false;
        moved();
        send();
      });
  };
  const move = (m: PointerEvent) => {
    wanted = dragTarget(start, m);
    send();
  };
  const end = () => {
    grip.removeEventListener('pointermove', move);
    grip.removeEventListener('pointerup', end);
    grip.removeEventListener('pointercancel', end);
  };
  grip.addEventListener('pointermove', move);
  grip.addEventListener('pointerup', end);
  grip.addEventListener('pointercancel', end);
}
