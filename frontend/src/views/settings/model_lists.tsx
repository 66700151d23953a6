// The downloadable models: speech (whisper) and the local language models (GGUF), each with
// download progress, cancel, select and remove, and custom models from a file or an address.
import { useState } from 'preact/hooks';
import { commandAvailable } from '../../available';
import { errorText } from '../../errors';
import type { ArgsOf, ArgsParam } from '../../ipc';
import type { LibraryController } from '../../library/controller';
import { modelDownloadReason } from '../../plain_words';
import {
  aiModelsFromReply,
  formatBytes,
  modelsOnDisk,
  whisperLicence,
  whisperModelsFromReply,
  whisperQuality,
  type ModelProgress,
} from '../../settings/models';
import { CommandButton, ProgressBar, TextField, useCommand, useModelDownloads, type ModelKind } from './controls';

interface Row {
  id: string;
  label: string;
  size: number;
  detail: string;
  downloaded: boolean;
  downloading: boolean;
  active: boolean;
  custom: boolean;
  damaged: boolean;
}

type ModelCommand = (typeof COMMANDS)[ModelKind][Exclude<keyof (typeof COMMANDS)[ModelKind], 'noun'>];

const COMMANDS = {
  whisper: {
    list: 'whisper_models_status',
    download: 'whisper_model_download',
    cancel: 'whisper_model_cancel',
    select: 'whisper_model_select',
    remove: 'whisper_model_remove',
    addFile: 'whisper_add_custom_model',
    addUrl: 'whisper_add_custom_model_url',
    noun: 'speech model',
  },
  ai: {
    list: 'ai_models_status',
    download: 'download_ai_model',
    cancel: 'ai_model_cancel',
    select: 'ai_model_select',
    remove: 'remove_ai_model',
    addFile: 'ai_add_custom_model',
    addUrl: 'ai_add_custom_model_url',
    noun: 'AI model',
  },
} as const;

function rowsOf(kind: ModelKind, reply: unknown): Row[] {
  if (kind === 'whisper') {
    return whisperModelsFromReply(reply).map((m) => ({
      ...m,
      detail: `${whisperQuality(m)} · ${whisperLicence(m)}`,
    }));
  }
  return aiModelsFromReply(reply).map((m) => ({
    ...m,
    size: m.sizeTotal,
    damaged: false,
    detail: [m.custom ? 'Custom model' : m.license, m.resident ? 'loaded' : ''].filter(Boolean).join(' · '),
  }));
}

function ModelRow({ kind, row, progress, error, controller, onChanged }: {
  kind: ModelKind;
  row: Row;
  progress: ModelProgress | undefined;
  error: string | undefined;
  controller: LibraryController;
  onChanged: () => void;
}) {
  const c = COMMANDS[kind];
  const busy = row.downloading || progress !== undefined;
  // The arguments are checked against the command chosen; one call site serves both model kinds.
  const run = <C extends ModelCommand>(cmd: C, args: ArgsOf<C>, what: string) =>
    controller
      .call<C>(cmd, ...([args] as unknown as ArgsParam<C>))
      .then(onChanged, (e) =>
        controller.toast(`Couldn't ${what}: ${cmd === c.download ? modelDownloadReason(errorText(e)) : errorText(e)}`),
      );
  const remove = (
    <CommandButton
      needs={[c.remove]}
      label="Remove"
      small
      onClick={() =>
        controller.ask({
          title: `Remove ${row.label}?`,
          description: `Its file (${formatBytes(row.size)}) is deleted; you can download it again later.`,
          actionLabel: 'Remove',
          danger: true,
          run: () => run(c.remove, { model: row.id }, `remove the ${c.noun}`),
        })
      }
    />
  );
  return (
    <li class="qo-set-row qo-model" data-model={row.id} data-active={row.active ? 'true' : 'false'}>
      <span class="qo-set-grow">
        <span class="qo-model-name">{row.label}</span>
        {row.active && row.downloaded && <span class="qo-chip">In use</span>}
        <span class="qo-muted qo-model-detail">
          {formatBytes(row.size)} · {row.detail}
        </span>
        {busy && progress && <ProgressBar progress={progress} />}
        {busy && !progress && <span class="qo-muted"> Downloading…</span>}
        {row.damaged && !busy && (
          <span class="qo-inline-error" data-damaged="true">
            Damaged file: remove it or download it again
          </span>
        )}
        {error && (
          <span class="qo-inline-error" title={error}>
            {modelDownloadReason(error)}
          </span>
        )}
      </span>
      {busy ? (
        <CommandButton needs={[c.cancel]} label="Cancel" small onClick={() => void run(c.cancel, {}, 'cancel the download')} />
      ) : row.downloaded ? (
        <>
          {!row.active && (
            <CommandButton needs={[c.select]} label="Use" small onClick={() => void run(c.select, { model: row.id }, `use the ${c.noun}`)} />
          )}
          {remove}
        </>
      ) : (
        <>
          {row.damaged && remove}
          <CommandButton needs={[c.download]} label="Download" small onClick={() => void run(c.download, { model: row.id }, `download the ${c.noun}`)} />
        </>
      )}
    </li>
  );
}

function AddCustom({ kind, controller, onAdded }: { kind: ModelKind; controller: LibraryController; onAdded: () => void }) {
  const c = COMMANDS[kind];
  const [open, setOpen] = useState(false);
  const [label, setLabel] = useState('');
  const [source, setSource] = useState('');
  const [busy, setBusy] = useState(false);
  if (!open) {
    return (
      <button type="button" class="qo-link-button" disabled={!commandAvailable(c.addFile)} onClick={() => setOpen(true)}>
        Add a custom model…
      </button>
    );
  }
  const add = async () => {
    const fromUrl = /^https?:\/\//i.test(source.trim());
    setBusy(true);
    try {
      await controller.call(fromUrl ? c.addUrl : c.addFile, fromUrl ? { label, url: source.trim() } : { label, path: source.trim() });
      controller.toast(`Added ${label.trim() || 'the custom model'}`);
      setOpen(false);
      setLabel('');
      setSource('');
      onAdded();
    } catch (error) {
      controller.toast(`Couldn't add the model: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="qo-set-form qo-set-custom">
      <TextField label="Name" value={label} onInput={setLabel} />
      <TextField
        label={kind === 'whisper' ? 'Model file or URL (ggml .bin)' : 'Model file or URL (.gguf)'}
        value={source}
        onInput={setSource}
        mono
      />
      <div class="qo-set-actions">
        <button type="button" class="qo-link-button" onClick={() => setOpen(false)}>
          Cancel
        </button>
        <button type="button" class="qo-button qo-button-small" disabled={busy || source.trim() === ''} onClick={() => void add()}>
          {busy ? 'Adding…' : 'Add model'}
        </button>
      </div>
    </div>
  );
}

export function ModelList({ kind, controller, custom = true, filter }: {
  kind: ModelKind;
  controller: LibraryController;
  custom?: boolean;
  filter?: (id: string) => boolean;
}) {
  const c = COMMANDS[kind];
  const loaded = useCommand(controller, c.list);
  const downloads = useModelDownloads(kind, loaded.reload);
  const rows = rowsOf(kind, loaded.value);
  const shown = filter ? rows.filter((row) => filter(row.id)) : rows;
  return (
    <div class="qo-models" data-kind={kind} data-loaded={loaded.value !== null ? 'true' : 'false'}>
      {loaded.error && <p class="qo-inline-error">{loaded.error}</p>}
      <ul class="qo-set-list" aria-label={kind === 'whisper' ? 'Speech models' : 'AI models'}>
        {shown.map((row) => (
          <ModelRow
            key={row.id}
            kind={kind}
            row={row}
            progress={downloads.progress[row.id]}
            error={downloads.errors[row.id]}
            controller={controller}
            onChanged={loaded.reload}
          />
        ))}
      </ul>
      <p class="qo-muted qo-models-total">{loaded.value === null ? (loaded.error ? '' : 'Loading models…') : modelsOnDisk(rows)}</p>
      {custom && <AddCustom kind={kind} controller={controller} onAdded={loaded.reload} />}
    </div>
  );
}
