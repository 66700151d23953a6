// Effects of a render made outside act() wait for the next frame. Preact's own wait races a
// timer against requestAnimationFrame and then calls cancelAnimationFrame; when a test file ends
// within that wait, the timer fires after the file's window is gone and the whole run fails on
// "cancelAnimationFrame is not defined". Here a frame is one timer (faked with the others where a
// test fakes timers), and what still waits when a file ends runs before its window goes.
import { options } from 'preact';
import { afterAll } from 'vitest';

const FRAME_MS = 16;

interface Waiting {
  timer: ReturnType<typeof setTimeout>;
  clear: typeof clearTimeout;
}
const waiting = new Map<() => void, Waiting>();

options.requestAnimationFrame = (callback) => {
  const run = () => {
    waiting.delete(run);
    callback();
  };
  waiting.set(run, { timer: setTimeout(run, FRAME_MS), clear: clearTimeout });
};

afterAll(() => {
  // A flush can render and ask for another frame; each round runs what the one before asked for.
  for (let round = 0; waiting.size > 0 && round < 100; round++) {
    for (const [run, { timer, clear }] of [...waiting]) {
      clear(timer);
      run();
    }
  }
});
