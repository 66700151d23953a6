import { invoke } from '../../ipc';

// Moves the page's own window with the pointer from a press on it until the release: the pointer
// is captured, so the window moving under it does not end the drag. The shell puts the point that
// was pressed under the pointer where the display server has it: the events' own coordinates are
// not used, since those the engine makes up while its window moves repeat places long left.
// Only one move is in flight at a time; moves asked meanwhile make one more. `moved` is told after
// every move asked for.
export function dragWindow(e: PointerEvent, moved: () => void): void {
  if (e.button !== 0) return;
  const grip = e.currentTarget as HTMLElement;
  const grab = { grabX: e.clientX, grabY: e.clientY };
  grip.setPointerCapture?.(e.pointerId);
  let busy = false;
  let wanted = false;
  const send = () => {
    if (busy || !wanted) return;
    wanted = false;
    busy = true;
    void invoke('plugin:window|follow_pointer', grab)
      .catch(() => undefined)
      .finally(() => {
        busy = false;
        moved();
        send();
      });
  };
  const move = () => {
    wanted = true;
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
