// The AI brief under the player: the TL;DR, the chapters and the tasks, generated on request,
// editable, and copyable as Markdown.
import { useState } from 'preact/hooks';
import {
  chaptersContent,
  chaptersMarkdown,
  chaptersOf,
  summaryText,
  tasksContent,
  tasksMarkdown,
  tasksOf,
  TASK_PRIORITIES,
  type Annotation,
  type Task,
} from '../../clip/brief';
import { errorText } from '../../errors';
import { chapterReference, formatDuration, taskReference } from '../../format';
import type { LibraryController } from '../../library/controller';
import { replaceSpeakerNumbers } from '../../speakers';
import type { ClipDataApi } from './clip_data';
import type { PlayerHandle } from './player';

function newest(annotations: readonly Annotation[], kind: string): Annotation | undefined {
  return annotations.filter((a) => a.kind === kind).sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : -1))[0];
}

function copyText(controller: LibraryController, text: string, done: string) {
  return controller.copy(text, done);
}

function Summary({ controller, mediaId, data, text, nameOf }: { controller: LibraryController; mediaId: string; data: ClipDataApi; text: string; nameOf: (n: number) => string | undefined }) {
  const [draft, setDraft] = useState<string | null>(null);
  if (draft !== null) {
    return (
      <form
        class="qo-brief-edit"
        onSubmit={(e) => {
          e.preventDefault();
          controller
            .call('save_summary', { mediaId, text: draft.trim() })
            .then(() => {
              setDraft(null);
              return data.reloadAnnotations();
            })
            .catch((error) => controller.toast(`Couldn't save the change: ${errorText(error)}`));
        }}
      >
        <textarea aria-label="TL;DR" rows={4} value={draft} onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} />
        <div class="qo-modal-actions">
          <button type="button" class="qo-button qo-button-small" onClick={() => setDraft(null)}>
            Cancel
          </button>
          <button type="submit" class="qo-button qo-button-small qo-button-primary">
            Save
          </button>
        </div>
      </form>
    );
  }
  return (
    <div class="qo-summary">
      <p class="qo-summary-text">{replaceSpeakerNumbers(text, nameOf)}</p>
      <button type="button" class="qo-link-button" aria-label="Edit the TL;DR" onClick={() => setDraft(text)}>
        Edit
      </button>
    </div>
  );
}

// A list of an annotation edited in place: the draft being edited (null when not editing)
// and the save that writes it and reloads the annotations.
function useAnnotationDraft<T>(controller: LibraryController, data: ClipDataApi, annotation: Annotation, content: (items: T[]) => string) {
  const [editing, setEditing] = useState<T[] | null>(null);
  const save = (next: T[]) =>
    controller
      .call('update_annotation', { id: annotation.id, contentJson: content(next) })
      .then(() => {
        setEditing(null);
        return data.reloadAnnotations();
      })
      .catch(() => controller.toast("Couldn't save the change"));
  return { editing, setEditing, save };
}

// Edit, or Cancel and Save while editing.
function EditButtons<T>({ label, items, draft }: { label: string; items: T[]; draft: ReturnType<typeof useAnnotationDraft<T>> }) {
  const { editing, setEditing, save } = draft;
  if (editing === null) {
    return (
      <button type="button" class="qo-link-button" aria-label={label} onClick={() => setEditing(items)}>
        Edit
      </button>
    );
  }
  return (
    <>
      <button type="button" class="qo-link-button" onClick={() => setEditing(null)}>
        Cancel
      </button>
      <button type="button" class="qo-link-button" onClick={() => void save(editing)}>
        Save
      </button>
    </>
  );
}

function Chapters({ controller, mediaId, data, annotation, player }: { controller: LibraryController; mediaId: string; data: ClipDataApi; annotation: Annotation; player: { current: PlayerHandle | null } }) {
  const chapters = chaptersOf(annotation);
  const draft = useAnnotationDraft(controller, data, annotation, chaptersContent);
  const { editing, setEditing } = draft;
  if (chapters.length === 0) return null;
  return (
    <section class="qo-brief-section" aria-label="Chapters">
      <header class="qo-brief-head">
        <h3>Chapters</h3>
        <button type="button" class="qo-link-button" onClick={() => void copyText(controller, chaptersMarkdown(chapters), 'Chapters copied')}>
          Copy as Markdown
        </button>
        <EditButtons label="Edit the chapters" items={chapters} draft={draft} />
      </header>
      <ol class="qo-chapters">
        {(editing ?? chapters).map((chapter, i) => (
          <li key={chapter.id}>
            <button type="button" class="qo-chapter-time" onClick={() => player.current?.seek(chapter.startMs)}>
              {formatDuration(chapter.startMs / 1000)}
            </button>
            {editing ? (
              <input
                type="text"
                aria-label={`Chapter ${i + 1} title`}
                value={chapter.title}
                onInput={(e) => setEditing(editing.map((c, j) => (j === i ? { ...c, title: (e.target as HTMLInputElement).value } : c)))}
              />
            ) : (
              <>
                <span>{chapter.title}</span>
                <button
                  type="button"
                  class="qo-link-button qo-copy-ref"
                  aria-label={`Copy the reference of chapter ${chapter.title}`}
                  onClick={() => void controller.copy(chapterReference(mediaId, chapter.id, chapter.startMs), 'ID copied')}
                >
                  Copy ID
                </button>
              </>
            )}
          </li>
        ))}
      </ol>
    </section>
  );
}

function Tasks({ controller, mediaId, data, annotation, player }: { controller: LibraryController; mediaId: string; data: ClipDataApi; annotation: Annotation; player: { current: PlayerHandle | null } }) {
  const tasks = tasksOf(annotation);
  const draft = useAnnotationDraft(controller, data, annotation, tasksContent);
  const { editing, setEditing, save } = draft;
  const remove = (task: Task) =>
    controller.ask({
      title: 'Delete this task?',
      description: `“${task.text}” is removed from the task list.`,
      actionLabel: 'Delete',
      danger: true,
      run: () => save(tasks.filter((t) => t.id !== task.id)),
    });
  const shown = editing ?? tasks;
  const edit = (i: number, key: keyof Task, value: string) =>
    setEditing(shown.map((t, j) => (j === i ? { ...t, [key]: value } : t)));
  return (
    <section class="qo-brief-section" aria-label="Tasks">
      <header class="qo-brief-head">
        <h3>Tasks</h3>
        {tasks.length > 0 && (
          <button type="button" class="qo-link-button" onClick={() => void copyText(controller, tasksMarkdown(tasks), 'Tasks copied')}>
            Copy as Markdown
          </button>
        )}
        {tasks.length > 0 && <EditButtons label="Edit the tasks" items={tasks} draft={draft} />}
      </header>
      {tasks.length === 0 ? (
        <p class="qo-muted">No tasks in this recording.</p>
      ) : (
        <table class="qo-tasks">
          <thead>
            <tr>
              <th>Who</th>
              <th>Task</th>
              <th>Priority</th>
              <th>Due</th>
              <th>Said at</th>
              <th>
                <span class="qo-visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {shown.map((task, i) => (
              <tr key={task.id}>
                {editing ? (
                  <>
                    <td>
                      <input type="text" aria-label="Who" value={task.assignee ?? ''} onInput={(e) => edit(i, 'assignee', (e.target as HTMLInputElement).value)} />
                    </td>
                    <td>
                      <input type="text" aria-label="Task" value={task.text} onInput={(e) => edit(i, 'text', (e.target as HTMLInputElement).value)} />
                    </td>
                    <td>
                      <select aria-label="Priority" value={task.priority ?? ''} onChange={(e) => edit(i, 'priority', (e.target as HTMLSelectElement).value)}>
                        <option value="">—</option>
                        {TASK_PRIORITIES.map((p) => (
                          <option key={p} value={p}>
                            {p}
                          </option>
                        ))}
                      </select>
                    </td>
                    <td>
                      <input type="date" aria-label="Due" value={task.due ?? ''} onInput={(e) => edit(i, 'due', (e.target as HTMLInputElement).value)} />
                    </td>
                  </>
                ) : (
                  <>
                    <td>{task.assignee ?? '—'}</td>
                    <td>{task.text}</td>
                    <td>{task.priority ?? '—'}</td>
                    <td>{task.due ?? '—'}</td>
                  </>
                )}
                <td>
                  {task.startMs !== undefined ? (
                    <button type="button" class="qo-chapter-time" onClick={() => player.current?.seek(task.startMs!)}>
                      {formatDuration(task.startMs / 1000)}
                    </button>
                  ) : (
                    '—'
                  )}
                </td>
                <td class="qo-task-actions">
                  <button
                    type="button"
                    class="qo-link-button"
                    aria-label={`Copy the reference of task ${task.text}`}
                    onClick={() => void controller.copy(taskReference(mediaId, task.id, task.startMs), 'ID copied')}
                  >
                    Copy ID
                  </button>
                  <button type="button" class="qo-link-button" aria-label={`Delete task ${task.text}`} onClick={() => remove(task)}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

export function Brief({
  controller,
  mediaId,
  data,
  player,
  nameOf,
}: {
  controller: LibraryController;
  mediaId: string;
  data: ClipDataApi;
  player: { current: PlayerHandle | null };
  nameOf: (n: number) => string | undefined;
}) {
  const summary = newest(data.annotations, 'summary');
  const chapters = newest(data.annotations, 'chapters');
  const tasks = newest(data.annotations, 'tasks');
  const text = summaryText(summary);
  const busy = data.enriching.summary || data.enriching.tasks;
  const hasTranscript = (data.transcript?.segments.length ?? 0) > 0;
  const regenerate = (only: 'summary' | 'tasks') =>
    controller.ask(
      only === 'summary'
        ? {
            title: 'Regenerate TL;DR and chapters?',
            description: 'One run rewrites both the TL;DR and the chapters, replacing the current text and any edits.',
            actionLabel: 'Regenerate',
            danger: false,
            run: () => data.generate('summary'),
          }
        : {
            title: 'Regenerate tasks?',
            description: 'A fresh pass over the transcript replaces the current task list, including any edits.',
            actionLabel: 'Regenerate',
            danger: false,
            run: () => data.generate('tasks'),
          },
    );
  return (
    <section class="qo-brief" aria-label="AI brief">
      <header class="qo-brief-head">
        <h3>TL;DR</h3>
        {summary || tasks ? (
          <>
            <button type="button" class="qo-link-button" disabled={busy || !hasTranscript} onClick={() => regenerate('summary')}>
              {data.enriching.summary ? 'Generating…' : 'Regenerate TL;DR'}
            </button>
            <button type="button" class="qo-link-button" disabled={busy || !hasTranscript} onClick={() => regenerate('tasks')}>
              {data.enriching.tasks ? 'Generating…' : 'Regenerate tasks'}
            </button>
          </>
        ) : (
          <button type="button" class="qo-button qo-button-small" disabled={busy || !hasTranscript} onClick={() => void data.generate(null)}>
            {busy ? 'Generating…' : 'Generate'}
          </button>
        )}
      </header>
      {summary ? (
        <Summary controller={controller} mediaId={mediaId} data={data} text={text} nameOf={nameOf} />
      ) : (
        <p class="qo-muted">{busy ? 'Writing the TL;DR…' : hasTranscript ? 'No TL;DR yet.' : 'The TL;DR is written from the transcript.'}</p>
      )}
      {chapters && <Chapters controller={controller} mediaId={mediaId} data={data} annotation={chapters} player={player} />}
      {tasks && <Tasks controller={controller} mediaId={mediaId} data={data} annotation={tasks} player={player} />}
    </section>
  );
}
