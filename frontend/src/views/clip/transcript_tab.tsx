// The transcript of the clip: its segments by speaker, search with previous/next, click to
// jump, renaming speakers and keeping them as voices, and the controls that (re)transcribe
// and detect speakers.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import {
  colorOfSpeaker,
  emptyReason,
  EMPTY_TEXTS,
  groupBySpeaker,
  searchSegments,
  speakerName,
  speakersOf,
} from '../../clip/transcript';
import { errorText } from '../../errors';
import { formatDuration } from '../../format';
import type { LibraryController } from '../../library/controller';
import { readSpeakerHintDismissed, writeSpeakerHintDismissed } from '../../storage';
import type { ClipDataApi } from './clip_data';
import type { PlayerHandle } from './player';

const LANGUAGES: readonly [string, string][] = [
  ['auto', 'Detect language'],
  ['en', 'English'],
  ['de', 'German'],
  ['fr', 'French'],
  ['es', 'Spanish'],
  ['it', 'Italian'],
  ['pt', 'Portuguese'],
  ['nl', 'Dutch'],
  ['pl', 'Polish'],
  ['ru', 'Russian'],
  ['uk', 'Ukrainian'],
  ['ja', 'Japanese'],
  ['zh', 'Chinese'],
  ['ko', 'Korean'],
];

export interface TranscribeChoice {
  language: string;
  model: string;
}

function SpeakerEditor({
  name,
  onSave,
  onCancel,
}: {
  name: string;
  onSave: (name: string, asVoice: boolean) => void;
  onCancel: () => void;
}) {
  const [text, setText] = useState(name);
  const [asVoice, setAsVoice] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.select(), []);
  return (
    <form
      class="qo-speaker-edit"
      onSubmit={(e) => {
        e.preventDefault();
        onSave(text, asVoice);
      }}
    >
      <input
        ref={input}
        type="text"
        aria-label="Speaker name"
        value={text}
        onInput={(e) => setText((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <label class="qo-check">
        <input type="checkbox" checked={asVoice} onChange={(e) => setAsVoice((e.target as HTMLInputElement).checked)} />
        Remember this voice
      </label>
      <button type="submit" class="qo-button qo-button-small qo-button-primary" disabled={text.trim() === ''}>
        Save
      </button>
      <button type="button" class="qo-button qo-button-small" onClick={onCancel}>
        Cancel
      </button>
    </form>
  );
}

export function TranscriptTab({
  controller,
  mediaId,
  data,
  transcribing,
  queued,
  detecting,
  choice,
  onChoice,
  onTranscribe,
  onDetect,
  player,
  voiceColors,
}: {
  controller: LibraryController;
  mediaId: string;
  data: ClipDataApi;
  transcribing: boolean;
  queued: boolean;
  detecting: boolean;
  choice: TranscribeChoice;
  onChoice: (choice: TranscribeChoice) => void;
  onTranscribe: () => void;
  onDetect: (count: number | null) => void;
  player: { current: PlayerHandle | null };
  voiceColors: Readonly<Record<string, string>>;
}) {
  const transcript = data.transcript;
  const segments = transcript?.segments ?? [];
  const [query, setQuery] = useState('');
  const [at, setAt] = useState(0);
  const [editing, setEditing] = useState<number | null>(null);
  const [count, setCount] = useState('');
  const [hintGone, setHintGone] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  const hits = useMemo(() => searchSegments(segments, query), [segments, query]);
  const runs = useMemo(() => groupBySpeaker(segments), [segments]);
  const speakers = speakersOf(segments);
  const current = hits.length > 0 ? hits[Math.min(at, hits.length - 1)] : -1;

  useEffect(() => setAt(0), [query]);
  useEffect(() => {
    if (current < 0) return;
    list.current?.querySelector(`[data-segment="${current}"]`)?.scrollIntoView?.({ block: 'center' });
  }, [current]);

  const rename = async (speaker: number, name: string, asVoice: boolean) => {
    setEditing(null);
    const trimmed = name.trim();
    if (trimmed === '') return;
    try {
      await controller.call('rename_speaker', { mediaId, speaker, name: trimmed });
    } catch (error) {
      controller.toast(`Rename failed: ${errorText(error)}`);
      return;
    }
    try {
      // The rename stands even when the voice cannot be kept: say which of the two failed.
      if (asVoice) {
        await controller.call('save_voice_profile', { mediaId, speaker, name: trimmed }).catch((error: unknown) => {
          controller.toast(`Renamed, but the voice could not be saved: ${errorText(error)}`);
          asVoice = false;
        });
      }
      await data.reloadTranscript();
      void controller.refresh();
      if (asVoice) {
        const voices = await controller.call('list_voice_profiles').catch(() => null);
        if (Array.isArray(voices)) {
          const colors: Record<string, string> = {};
          for (const v of voices) if (v && typeof v.name === 'string' && typeof v.color === 'string') colors[v.name] = v.color;
          controller.store.set({ voiceColors: colors });
        }
      }
    } catch (error) {
      controller.toast(`Could not show the new name: ${errorText(error)}`);
    }
  };

  const modelInstalled = data.activeModelReady || data.models.some((m) => m.downloaded);
  const empty = data.transcriptLoaded
    ? emptyReason({ hasAudio: data.hasAudio, transcriptRow: transcript, modelInstalled, lastEmptyReason: data.lastEmptyReason })
    : null;
  const showHint =
    transcript !== null && transcript.id !== '' && data.priorDiarization && speakers.length === 0 && segments.length > 0 && !hintGone &&
    !readSpeakerHintDismissed(transcript.id);

  return (
    <div class="qo-transcript">
      <div class="qo-transcript-tools">
        <select
          aria-label="Language"
          value={choice.language}
          onChange={(e) => onChoice({ ...choice, language: (e.target as HTMLSelectElement).value })}
        >
          {(LANGUAGES.some(([code]) => code === choice.language) ? LANGUAGES : [...LANGUAGES, [choice.language, choice.language] as [string, string]]).map(
            ([code, name]) => (
              <option key={code} value={code}>
                {name}
              </option>
            ),
          )}
        </select>
        {data.models.some((m) => m.downloaded) && (
          <select
            aria-label="Model"
            value={choice.model}
            onChange={(e) => onChoice({ ...choice, model: (e.target as HTMLSelectElement).value })}
          >
            {data.models
              .filter((m) => m.downloaded)
              .map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label}
                </option>
              ))}
          </select>
        )}
        <button type="button" class="qo-button qo-button-small" disabled={transcribing || data.hasAudio === false || !modelInstalled} onClick={onTranscribe}>
          {transcript ? 'Transcribe again' : 'Transcribe'}
        </button>
        <input
          class="qo-speaker-count"
          type="number"
          min={1}
          max={20}
          placeholder="auto"
          aria-label="Number of speakers"
          value={count}
          onInput={(e) => setCount((e.target as HTMLInputElement).value)}
        />
        <button
          type="button"
          class="qo-button qo-button-small"
          disabled={detecting || transcribing || segments.length === 0}
          onClick={() => {
            const n = Number.parseInt(count, 10);
            onDetect(Number.isFinite(n) && n > 0 ? n : null);
          }}
        >
          {detecting ? 'Detecting speakers…' : 'Detect speakers'}
        </button>
      </div>
      {segments.length > 0 && (
        <div class="qo-transcript-search" role="search">
          <input
            type="search"
            placeholder="Search the transcript"
            aria-label="Search the transcript"
            value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && hits.length > 0) setAt((i) => (e.shiftKey ? (i - 1 + hits.length) % hits.length : (i + 1) % hits.length));
            }}
          />
          {query.trim() !== '' && (
            <span class="qo-muted qo-match-count" aria-live="polite">
              {hits.length === 0 ? 'No matches' : `${Math.min(at, hits.length - 1) + 1} of ${hits.length}`}
            </span>
          )}
          <button type="button" class="qo-icon-button" aria-label="Previous match" disabled={hits.length === 0} onClick={() => setAt((i) => (i - 1 + hits.length) % hits.length)}>
            ↑
          </button>
          <button type="button" class="qo-icon-button" aria-label="Next match" disabled={hits.length === 0} onClick={() => setAt((i) => (i + 1) % hits.length)}>
            ↓
          </button>
        </div>
      )}
      {showHint && (
        <p class="qo-hint">
          This transcript was made again and lost its speakers. Detect speakers to label them again.
          <button
            type="button"
            class="qo-link-button"
            onClick={() => {
              writeSpeakerHintDismissed(transcript.id);
              setHintGone(true);
            }}
          >
            Dismiss
          </button>
        </p>
      )}
      {!data.transcriptLoaded ? (
        <p class="qo-muted">Loading transcript…</p>
      ) : transcribing && segments.length === 0 ? (
        <p class="qo-muted">{queued ? 'Queued — transcribes once the recording ahead of it is done.' : 'Transcribing…'}</p>
      ) : empty !== null ? (
        <p class="qo-empty-note" data-empty={empty}>
          {EMPTY_TEXTS[empty]}
        </p>
      ) : (
        <div class="qo-segments" ref={list}>
          {runs.map((run, r) => (
            <section key={r} class="qo-speaker-run">
              {run.speaker !== null && (
                <header class="qo-speaker">
                  <span class="qo-tag-dot" style={{ background: colorOfSpeaker(transcript!.names, run.speaker, voiceColors) }} />
                  {editing === run.speaker ? (
                    <SpeakerEditor
                      name={speakerName(transcript!.names, run.speaker)}
                      onSave={(name, asVoice) => void rename(run.speaker!, name, asVoice)}
                      onCancel={() => setEditing(null)}
                    />
                  ) : (
                    <button type="button" class="qo-speaker-name" title="Rename speaker" onClick={() => setEditing(run.speaker)}>
                      {speakerName(transcript!.names, run.speaker)}
                    </button>
                  )}
                </header>
              )}
              {run.segments.map(({ index, segment }) => (
                <p
                  key={index}
                  class={`qo-segment${index === current ? ' is-match' : hits.includes(index) ? ' is-hit' : ''}`}
                  data-segment={index}
                  onClick={() => player.current?.seek(segment.startMs)}
                >
                  <span class="qo-segment-time">{formatDuration(segment.startMs / 1000)}</span>
                  <span class="qo-segment-text">{segment.text}</span>
                </p>
              ))}
            </section>
          ))}
        </div>
      )}
    </div>
  );
}
