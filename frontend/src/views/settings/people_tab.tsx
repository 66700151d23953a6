// People: the voices saved from transcripts, with their colours; rename, merge and delete.
import { useState } from 'preact/hooks';
import { errorText, isAlreadyExists } from '../../errors';
import type { LibraryController } from '../../library/controller';
import { speakerColor, SPEAKER_COLORS } from '../../speakers';
import { Section, useCommand } from './controls';

interface Voice {
  name: string;
  exemplarCount: number;
  color: string | null;
}

function voicesFrom(reply: unknown): Voice[] {
  if (!Array.isArray(reply)) return [];
  return reply
    .filter((v) => v && typeof v === 'object' && typeof v.name === 'string')
    .map((v) => ({
      name: v.name,
      exemplarCount: typeof v.exemplarCount === 'number' ? v.exemplarCount : 0,
      color: typeof v.color === 'string' && v.color !== '' ? v.color : null,
    }));
}

type Editing = { name: string; mode: 'rename' | 'merge'; value: string } | null;

export function PeopleTab({ controller }: { controller: LibraryController }) {
  const loaded = useCommand(controller, 'list_voice_profiles');
  const [editing, setEditing] = useState<Editing>(null);
  const voices = voicesFrom(loaded.value);
  const colors = Object.fromEntries(voices.map((v) => [v.name, v.color]));

  // The library's own copy of the colours, so cards and transcripts follow at once.
  const refresh = () => {
    loaded.reload();
    void controller.call('list_voice_profiles').then(
      (list) => {
        const voiceColors: Record<string, string> = {};
        for (const v of voicesFrom(list)) if (v.color) voiceColors[v.name] = v.color;
        controller.store.set({ voiceColors });
      },
      () => {},
    );
  };

  const setColor = (name: string, color: string) =>
    controller.call('set_voice_color', { name, color }).then(refresh, (e) => controller.toast(`Couldn't change the colour: ${errorText(e)}`));

  const rename = async (from: string, into: string) => {
    into = into.trim();
    if (into === '' || into === from) return setEditing(null);
    let count = 0;
    try {
      count = await controller.call('count_transcripts_naming_speaker', { name: from });
    } catch {
      count = 0;
    }
    try {
      await controller.call('rename_voice_profile', { from, into });
    } catch (error) {
      controller.toast(isAlreadyExists(error) ? `A voice named ${into} already exists` : `Couldn't rename: ${errorText(error)}`);
      return;
    }
    setEditing(null);
    refresh();
    if (count > 0) {
      controller.ask({
        title: `Rename ${from} in transcripts too?`,
        description: `${count} transcript${count === 1 ? '' : 's'} name${count === 1 ? 's' : ''} ${from}. Rename the speaker there to ${into} as well.`,
        actionLabel: 'Rename everywhere',
        danger: false,
        run: () =>
          controller.call('rename_speaker_name_everywhere', { from, into }).then(
            () => controller.toast(`Renamed ${from} to ${into} everywhere`),
            (e) => controller.toast(`Couldn't rename in transcripts: ${errorText(e)}`),
          ),
      });
    } else {
      controller.toast(`Renamed to ${into}`);
    }
  };

  const merge = (from: string, into: string) =>
    controller.ask({
      title: `Merge ${from} into ${into}?`,
      description: "Their voice samples combine under one person (max 8 kept). This can't be undone.",
      actionLabel: 'Merge',
      danger: true,
      run: () =>
        controller.call('merge_voice_profiles', { from, into }).then(
          () => {
            setEditing(null);
            refresh();
          },
          (e) => controller.toast(`Couldn't merge: ${errorText(e)}`),
        ),
    });

  const remove = (name: string) =>
    controller.ask({
      title: `Delete the voice of ${name}?`,
      description: 'Transcripts keep the name; new recordings no longer recognise this voice.',
      actionLabel: 'Delete',
      danger: true,
      run: () => controller.call('delete_voice_profile', { name }).then(refresh, (e) => controller.toast(`Couldn't delete: ${errorText(e)}`)),
    });

  return (
    <Section title="People" intro="Stored on this computer only. Never synced.">
      {loaded.error && <p class="qo-inline-error">{loaded.error}</p>}
      {loaded.value !== null && voices.length === 0 && (
        <p class="qo-muted">No saved voices yet. Name a speaker in a transcript to remember their voice.</p>
      )}
      <ul class="qo-set-list" aria-label="Saved voices">
        {voices.map((voice) => (
          <li key={voice.name} class="qo-set-row" data-voice={voice.name}>
            <span class="qo-voice-dot" style={{ background: speakerColor(voice.name, colors) }} aria-hidden="true" />
            {editing?.name === voice.name && editing.mode === 'rename' ? (
              <form
                class="qo-set-inline qo-set-grow"
                onSubmit={(e) => {
                  e.preventDefault();
                  void rename(voice.name, editing.value);
                }}
              >
                <input
                  class="qo-set-input"
                  aria-label={`New name for ${voice.name}`}
                  value={editing.value}
                  onInput={(e) => setEditing({ ...editing, value: (e.target as HTMLInputElement).value })}
                />
                <button type="submit" class="qo-button qo-button-small">
                  Rename
                </button>
                <button type="button" class="qo-link-button" onClick={() => setEditing(null)}>
                  Cancel
                </button>
              </form>
            ) : editing?.name === voice.name && editing.mode === 'merge' ? (
              <span class="qo-set-inline qo-set-grow">
                <span>Merge {voice.name} into</span>
                <select
                  class="qo-set-input"
                  aria-label={`Merge ${voice.name} into`}
                  value={editing.value}
                  onChange={(e) => setEditing({ ...editing, value: (e.target as HTMLSelectElement).value })}
                >
                  <option value="">Choose a voice…</option>
                  {voices
                    .filter((v) => v.name !== voice.name)
                    .map((v) => (
                      <option key={v.name} value={v.name}>
                        {v.name}
                      </option>
                    ))}
                </select>
                <button type="button" class="qo-button qo-button-small" disabled={editing.value === ''} onClick={() => merge(voice.name, editing.value)}>
                  Merge
                </button>
                <button type="button" class="qo-link-button" onClick={() => setEditing(null)}>
                  Cancel
                </button>
              </span>
            ) : (
              <span class="qo-set-grow">
                {voice.name}
                <span class="qo-muted"> · {voice.exemplarCount} sample{voice.exemplarCount === 1 ? '' : 's'}</span>
              </span>
            )}
            <span class="qo-swatches" role="group" aria-label={`Colour of ${voice.name}`}>
              {SPEAKER_COLORS.map((color) => (
                <button
                  type="button"
                  key={color}
                  class="qo-swatch"
                  style={{ background: color }}
                  aria-label={color}
                  aria-pressed={voice.color?.toLowerCase() === color}
                  onClick={() => void setColor(voice.name, color)}
                />
              ))}
            </span>
            <button type="button" class="qo-link-button" onClick={() => setEditing({ name: voice.name, mode: 'rename', value: voice.name })}>
              Rename
            </button>
            {voices.length > 1 && (
              <button type="button" class="qo-link-button" onClick={() => setEditing({ name: voice.name, mode: 'merge', value: '' })}>
                Merge…
              </button>
            )}
            <button type="button" class="qo-link-button qo-danger" onClick={() => remove(voice.name)}>
              Delete
            </button>
          </li>
        ))}
      </ul>
    </Section>
  );
}
