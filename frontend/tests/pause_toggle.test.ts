import { describe, expect, it } from 'vitest';
import { pauseToggle, type PauseCommand, type PauseView } from '../src/pause_toggle';

// A back end that answers each command only when the test lets it, and refuses one that does not
// fit its state, as the recording session does ("already paused", "not paused").
function heldBackEnd(paused = false) {
  const back = {
    paused: paused as boolean | null,
    sent: [] as PauseCommand[],
    waiting: [] as (() => void)[],
    refuseNext: null as string | null,
  };
  const calls = {
    send: (command: PauseCommand) => {
      back.sent.push(command);
      return new Promise<void>((resolve, reject) => {
        back.waiting.push(() => {
          const asked = command === 'capture_pause';
          if (back.paused === null) return reject('not recording');
          if (back.refuseNext !== null) {
            const why = back.refuseNext;
            back.refuseNext = null;
            return reject(why);
          }
          if (back.paused === asked) return reject(asked ? 'already paused' : 'not paused');
          back.paused = asked;
          resolve();
        });
      });
    },
    paused: async () => back.paused,
  };
  return { back, calls };
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

function setUp(paused = false) {
  const { back, calls } = heldBackEnd(paused);
  let view: PauseView = { paused, busy: false, refused: null };
  const toggle = pauseToggle((v) => (view = v), calls);
  toggle.told(paused);
  // Answers the command the back end holds.
  const answer = async () => {
    back.waiting.shift()?.();
    await settle();
  };
  return { back, toggle, answer, view: () => view };
}

describe('Pause and Resume pressed faster than the back end answers', () => {
  it.each([
    { from: 'recording', presses: 2, sent: ['capture_pause', 'capture_resume'], paused: false },
    { from: 'recording', presses: 3, sent: ['capture_pause'], paused: true },
    { from: 'recording', presses: 4, sent: ['capture_pause', 'capture_resume'], paused: false },
    { from: 'paused', presses: 2, sent: ['capture_resume', 'capture_pause'], paused: true },
  ])('$presses presses from $from, all before the first answer', async ({ from, presses, sent, paused }) => {
    const t = setUp(from === 'paused');
    for (let i = 0; i < presses; i++) {
      t.toggle.press();
      // Each press turns the button over at once.
      expect(t.view().paused).toBe((from === 'paused') === (i % 2 === 1));
      expect(t.view().busy).toBe(true);
      await settle();
    }
    // Nothing goes out while the first command is still being done.
    expect(t.back.sent).toEqual(sent.slice(0, 1));
    while (t.back.waiting.length > 0) await t.answer();
    expect(t.back.sent).toEqual(sent);
    expect(t.back.paused).toBe(paused);
    expect(t.view()).toEqual({ paused, busy: false, refused: null });
  });

  it('sends a press made after the answer as the state then calls for', async () => {
    const t = setUp();
    t.toggle.press();
    await t.answer();
    t.toggle.told(true);
    t.toggle.press();
    await t.answer();
    expect(t.back.sent).toEqual(['capture_pause', 'capture_resume']);
    expect(t.back.paused).toBe(false);
    expect(t.view().paused).toBe(false);
  });
});

describe('a press the back end does not do', () => {
  it('keeps its words and the state the back end is in until the next press', async () => {
    const t = setUp(true);
    t.back.refuseNext = 'the window was closed';
    t.toggle.press();
    expect(t.view().paused).toBe(false);
    await t.answer();
    expect(t.view()).toEqual({ paused: true, busy: false, refused: { words: 'Not resumed', why: 'the window was closed' } });
    // The back end repeating its state does not take the words away.
    t.toggle.told(true);
    expect(t.view().refused?.why).toBe('the window was closed');
    t.toggle.press();
    expect(t.view()).toEqual({ paused: false, busy: true, refused: null });
    await t.answer();
    expect(t.back.paused).toBe(false);
  });

  it('is no refusal when another window already did what was asked', async () => {
    const t = setUp();
    t.toggle.press();
    // The library window's banner pauses first.
    t.back.paused = true;
    await t.answer();
    expect(t.back.sent).toEqual(['capture_pause']);
    expect(t.view()).toEqual({ paused: true, busy: false, refused: null });
  });

  it('is forgotten with the recording that ended meanwhile', async () => {
    const t = setUp();
    t.toggle.press();
    t.toggle.press();
    t.back.paused = null;
    t.toggle.told(null);
    await t.answer();
    expect(t.back.sent).toEqual(['capture_pause']);
    // The next recording starts with Pause and no words.
    t.toggle.told(false);
    expect(t.view()).toEqual({ paused: false, busy: false, refused: null });
  });
});
