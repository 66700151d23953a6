// The clip's notes: the user's own notes and the notes stamped during the recording.
import { useState } from 'preact/hooks';
import { summaryText, type Annotation } from '../../clip/brief';
import { errorText } from '../../errors';
import { formatDuration } from '../../format';
import type { LibraryController } from '../../library/controller';
import type { ClipDataApi, RecordingNote } from './clip_data';
import type { PlayerHandle } from './player';

function EditableText({ text, label, onSave, onDelete }: { text: string; label: string; onSave: (text: string) => void; onDelete: () => void }) {
  const [draft, setDraft] = useState<string | null>(null);
  if (draft !== null) {
    return (
      <form
        class="qo-note-edit"
        onSubmit={(e) => {
          e.preventDefault();
          if (draft.trim() !== '') onSave(draft.trim());
          setDraft(null);
        }}
      >
        <textarea aria-label={label} rows={3} value={draft} onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} />
        <div class="qo-modal-actions">
          <button type="button" class="qo-button qo-button-small" onClick={() => setDraft(null)}>
            Cancel
          </button>
          <button type="submit" class="qo-button qo-button-small qo-button-primary" disabled={draft.trim() === ''}>
            Save
          </button>
        </div>
      </form>
    );
  }
  return (
    <>
      <span class="qo-note-text">{text}</span>
      <span class="qo-note-actions">
        <button type="button" class="qo-link-button" onClick={() => setDraft(text)}>
          Edit
        </button>
        <button type="button" class="qo-link-button" onClick={onDelete}>
          Delete
        </button>
      </span>
    </>
  );
}

export function NotesTab({ controller, mediaId, data, player }: { controller: LibraryController; mediaId: string; data: ClipDataApi; player: { current: PlayerHandle | null } }) {
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const run = (work: Promise<unknown>, failure: string) =>
    work.then(
      () => data.reloadNotes(),
      (error) => controller.toast(`${failure}${errorText(error)}`),
    );
  const add = () => {
    const body = text.trim();
    if (body === '' || saving) return;
    setSaving(true);
    void run(controller.call('save_note', { mediaId, text: body }), 'Could not save note: ')
      .then(() => setText(''))
      .finally(() => setSaving(false));
  };
  const removeNote = (note: Annotation) => run(controller.call('delete_note', { id: note.id }), 'Could not delete note: ');
  const removeRecordingNote = (note: RecordingNote) => run(controller.call('delete_recording_note', { id: note.id }), 'Could not delete note: ');
  return (
    <div class="qo-notes-tab">
      <form
        class="qo-note-new"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <textarea aria-label="New note" placeholder="Write a note…" rows={3} value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        <button type="submit" class="qo-button qo-button-small qo-button-primary" disabled={text.trim() === '' || saving}>
          Add note
        </button>
      </form>
      <ul class="qo-note-list" aria-label="Notes">
        {data.notes.map((note) => (
          <li key={note.id} class="qo-note">
            <EditableText
              text={summaryText(note)}
              label="Note"
              onSave={(body) => void run(controller.call('update_note', { id: note.id, text: body }), 'Could not save note: ')}
              onDelete={() => void removeNote(note)}
            />
          </li>
        ))}
        {data.notes.length === 0 && <li class="qo-muted">No notes yet.</li>}
      </ul>
      {data.recordingNotes.length > 0 && (
        <>
          <h3 class="qo-side-heading">Taken during the recording</h3>
          <ul class="qo-note-list" aria-label="Notes taken during the recording">
            {[...data.recordingNotes]
              .sort((a, b) => a.offsetMs - b.offsetMs)
              .map((note) => (
                <li key={note.id} class="qo-note">
                  <button type="button" class="qo-chapter-time" onClick={() => player.current?.seek(note.offsetMs)}>
                    {formatDuration(note.offsetMs / 1000)}
                  </button>
                  <EditableText
                    text={note.text}
                    label="Note"
                    onSave={(body) => void run(controller.call('update_recording_note', { id: note.id, text: body }), 'Could not save note: ')}
                    onDelete={() => void removeRecordingNote(note)}
                  />
                </li>
              ))}
          </ul>
        </>
      )}
    </div>
  );
}
