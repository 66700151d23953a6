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
  // The note shows the moment Enter is pressed; its time follows when the recording answers,
  // and a note the recording refused goes back into the field.
  const stamp = async () => {
    const text = draft;
    if (text.trim() === '') return;
    setDraft('');
    const note: Note = { text, at: '' };
    setNotes((all) => [note, ...all]);
    const status = invoke('capture_status').catch(() => null);
    try {
      await invoke('note_live', { text, source: 'app' });
      const at = clockText((await status)?.elapsedMs ?? 0);
      setNotes((all) => all.map((n) => (n === note ? { ...n, at } : n)));
      setError(null);
    } catch (e) {
      setNotes((all) => all.filter((n) => n !== note));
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
