import { useEffect, useRef } from 'preact/hooks';
import { emit } from '../../ipc';
import type { ConfirmAction } from '../../routes';

const TEXTS: Record<ConfirmAction, { title: string; body: string; button: string }> = {
  discard: {
    title: 'Discard recording?',
    body: 'This take will be discarded. This cannot be undone.',
    button: 'Discard',
  },
  restart: {
    title: 'Restart recording?',
    body: 'The current take will be discarded and the timer starts over.',
    button: 'Restart',
  },
};

// Asks once; the answer goes out as confirm:result and the window closes itself.
export function RecordConfirmView({ action }: { action: ConfirmAction }) {
  const danger = useRef<HTMLButtonElement>(null);
  const answered = useRef(false);
  const answer = (confirmed: boolean) => {
    if (answered.current) return;
    answered.current = true;
    void emit('confirm:result', { action, confirmed }).finally(() => window.close());
  };
  useEffect(() => {
    danger.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') answer(false);
      if (e.key === 'Enter' && !(e.target instanceof HTMLButtonElement)) answer(true);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  const text = TEXTS[action];
  return (
    <main class="qo-overlay qo-confirm">
      <h1>{text.title}</h1>
      <p>{text.body}</p>
      <div class="qo-confirm-actions">
        <button onClick={() => answer(false)}>Cancel</button>
        <button ref={danger} class="qo-danger" onClick={() => answer(true)}>
          {text.button}
        </button>
      </div>
    </main>
  );
}
