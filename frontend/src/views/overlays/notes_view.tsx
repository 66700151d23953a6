import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../../ipc';
import { clockText } from './overlay_rules';

type Note = { text: string; at: string };

// The live note pad: Enter stamps a note into the running recording.
export function NotesView() {
  const [notes, setNotes] = useState<Note[]>([]);
  const [draft, setDraft] = useState('');
  const [error, setError] = useState<string | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    const stop = listen('capture:state', (s) => {
      if (!s.recording) window.close();
    });
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') void hideSelf();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      stop();
      window.removeEventListener('keydown', onKey);
    };
  }, []);
  const hideSelf = () => invoke('toggle_notepad');
  const stamp = async () => {
    const text = draft;
    if (text.trim() === '') return;
    setDraft('');
    try {
      await invoke('note_live', { text, source: 'app' });
      const status = await invoke('capture_status');
      setNotes((all) => [{ text, at: clockText(status.elapsedMs ?? 0) }, ...all]);
      setError(null);
    } catch (e) {
      setDraft(text);
      setError(String(e));
    }
  };
  return (
    <main class="qo-overlay qo-notes">
      <header>
        <span>Notes</span>
        <button aria-label="Close" onClick={() => void hideSelf()}>
          ✕
        </button>
      </header>
      <input
        ref={input}
        value={draft}
        placeholder="type a note, Enter to stamp…"
        onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') void stamp();
        }}
      />
      {error && <p class="qo-error">{error}</p>}
      {notes.length === 0 ? (
        <p class="qo-empty">no notes yet</p>
      ) : (
        <ul>
          {notes.map((n, i) => (
            <li key={i}>
              <time>{n.at}</time> {n.text}
            </li>
          ))}
        </ul>
      )}
    </main>
  );
}
