// Pause and Resume as the user presses them on a recording's controls. A pause closes its segment
// and a resume starts a recorder, so an answer takes a while; the button used to keep its old
// word until then, and a second press went out as the command that word picked (a second pause,
// refused as "already paused"): the user's Resume was lost. Now the button shows what the last
// press asked for at once, and the back end is brought there one command at a time, each sent
// once the one before it has answered. A press that takes back one still waiting (Resume, then
// Pause again) leaves nothing to send. A refusal leaves the state the back end reports and keeps
// its words until the next press or the end of the recording.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText } from './errors';
import { invoke } from './ipc';

export type PauseCommand = 'capture_pause' | 'capture_resume';

export type PauseCalls = {
  send: (command: PauseCommand) => Promise<unknown>;
  // Whether the recording is paused now; null when none runs.
  paused: () => Promise<boolean | null>;
};

export type PauseRefusal = { words: 'Not paused' | 'Not resumed'; why: string };

export type PauseView = {
  // What the button shows: true once a pause was asked for (it offers Resume).
  paused: boolean;
  // A press is still being done.
  busy: boolean;
  refused: PauseRefusal | null;
};

export const backEndPauseCalls: PauseCalls = {
  send: (command) => invoke(command),
  paused: async () => {
    const s = await invoke('capture_status');
    return s.recording ? s.paused === true : null;
  },
};

export type PauseToggle = {
  view: () => PauseView;
  press: () => void;
  // The back end's state, from its status or its state event; null: no recording.
  told: (paused: boolean | null) => void;
};

export function pauseToggle(changed: (view: PauseView) => void, calls: PauseCalls = backEndPauseCalls): PauseToggle {
  let reported = false; // as the back end last said
  let wanted: boolean | null = null; // asked for by a press not done yet
  let sending = false;
  let refused: PauseRefusal | null = null;
  const view = (): PauseView => ({
    paused: wanted ?? reported,
    busy: sending || (wanted !== null && wanted !== reported),
    refused,
  });
  const tell = () => changed(view());

  async function drive() {
    sending = true;
    try {
      while (wanted !== null && wanted !== reported) {
        const asked = wanted;
        try {
          await calls.send(asked ? 'capture_pause' : 'capture_resume');
          reported = asked;
        } catch (error) {
          // Another window may have done the same meanwhile: only a state other than the one
          // asked for is a refusal, and none once the recording has ended.
          const now = await calls.paused().catch(() => null);
          if (now !== null) reported = now;
          if (now !== null && now !== asked) {
            refused = { words: asked ? 'Not paused' : 'Not resumed', why: errorText(error) };
          }
          wanted = null;
        }
      }
      wanted = null;
    } finally {
      sending = false;
      tell();
    }
  }

  return {
    view,
    press() {
      wanted = !(wanted ?? reported);
      refused = null;
      tell();
      if (!sending) void drive();
    },
    told(paused) {
      if (paused === null) {
        // The recording ended: what was asked of it is moot, and the next one starts clean.
        reported = false;
        refused = null;
        if (!sending) wanted = null;
      } else {
        reported = paused;
      }
      tell();
    },
  };
}

// The toggle in a view. `paused` is the back end's word (null: no recording); `seen` changes with
// every report, so one that repeats the last word is heard too.
export function usePauseToggle(paused: boolean | null, seen: unknown): PauseView & { press: () => void } {
  const [view, setView] = useState<PauseView>({ paused: paused === true, busy: false, refused: null });
  const toggle = useRef<PauseToggle | null>(null);
  if (toggle.current === null) toggle.current = pauseToggle(setView);
  useEffect(() => toggle.current?.told(paused), [paused, seen]);
  return { ...view, press: () => toggle.current?.press() };
}
