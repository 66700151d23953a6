import { useEffect, useState } from 'preact/hooks';
import { listen } from '../../ipc';
import type { RecordFrameMode } from '../../routes';

const MODES: readonly RecordFrameMode[] = ['selecting', 'recording', 'paused'];

// The frame drawn around what is recorded; clicks pass through the window.
export function RecordFrameView({ mode: initial }: { mode: RecordFrameMode }) {
  const [mode, setMode] = useState<RecordFrameMode>(initial);
  useEffect(
    () =>
      listen('frame:mode', (next) => {
        if (!MODES.includes(next as RecordFrameMode)) return;
        setMode(next as RecordFrameMode);
        history.replaceState(null, '', `#record-frame/${next}`);
      }),
    [],
  );
  return <main class={`qo-overlay qo-frame qo-frame-${mode}`} data-mode={mode} />;
}
