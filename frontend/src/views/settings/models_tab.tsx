// Models: speech models and languages, where transcription runs, and which engine writes
// titles, TL;DRs, chapters and tasks.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../errors';
import type { LibraryController } from '../../library/controller';
import {
  CLOUD_PROVIDERS,
  engineConfigToSave,
  engineFormFromReply,
  sttConfigToSave,
  sttFormFromReply,
  type CloudProvider,
  type EngineForm,
  type EngineKind,
  type SttForm,
} from '../../settings/forms';
import { LANGUAGES, languageName, whisperModelsFromReply } from '../../settings/models';
import { Choice, CommandButton, SecretInput, Section, TextField, Toggle, useCommand } from './controls';
import { ModelList } from './model_lists';

function Languages({ controller }: { controller: LibraryController }) {
  const language = useCommand(controller, 'whisper_default_language');
  const overrides = useCommand(controller, 'whisper_lang_models');
  const models = useCommand(controller, 'whisper_models_status');
  const [adding, setAdding] = useState('');
  const map = overrides.value && typeof overrides.value === 'object' ? overrides.value : {};
  const list = whisperModelsFromReply(models.value);

  const setLanguage = (code: string) =>
    controller.call('whisper_set_default_language', { language: code }).then(language.reload, (e) =>
      controller.toast(`Couldn't change the language: ${errorText(e)}`),
    );
  const setMap = (next: Record<string, string>) =>
    controller.call('whisper_set_lang_models', { models: next }).then(overrides.reload, (e) =>
      controller.toast(`Couldn't change the language models: ${errorText(e)}`),
    );
  const fits = (code: string) => list.filter((m) => m.lang === null || m.lang === code);

  return (
    <Section title="Languages" intro="The language recordings are usually in, and a model for a language that needs its own.">
      <label class="qo-set-field">
        <span class="qo-set-label">Default language</span>
        <select
          class="qo-set-input"
          value={typeof language.value === 'string' ? language.value : ''}
          onChange={(e) => void setLanguage((e.target as HTMLSelectElement).value)}
        >
          {LANGUAGES.map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
      </label>
      <ul class="qo-set-list" aria-label="Models per language">
        {Object.entries(map).map(([code, model]) => (
          <li key={code} class="qo-set-row" data-lang={code}>
            <span class="qo-set-grow">{languageName(code)}</span>
            <select
              class="qo-set-input"
              aria-label={`Model for ${languageName(code)}`}
              value={model}
              onChange={(e) => void setMap({ ...map, [code]: (e.target as HTMLSelectElement).value })}
            >
              {fits(code).map((m) => (
                <option key={m.id} value={m.id}>
                  {m.label}
                </option>
              ))}
            </select>
            <button
              type="button"
              class="qo-link-button"
              onClick={() => {
                const next = { ...map };
                delete next[code];
                void setMap(next);
              }}
            >
              Use the recommended model
            </button>
          </li>
        ))}
      </ul>
      <div class="qo-set-inline">
        <select class="qo-set-input" aria-label="Add a language" value={adding} onChange={(e) => setAdding((e.target as HTMLSelectElement).value)}>
          <option value="">Add a model for a language…</option>
          {LANGUAGES.filter(([code]) => code !== '' && !(code in map)).map(([code, name]) => (
            <option key={code} value={code}>
              {name}
            </option>
          ))}
        </select>
        <button
          type="button"
          class="qo-button qo-button-small"
          disabled={adding === '' || fits(adding).length === 0}
          onClick={() => {
            const model = fits(adding).find((m) => m.lang === adding) ?? fits(adding)[0];
            void setMap({ ...map, [adding]: model.id });
            setAdding('');
          }}
        >
          Add
        </button>
      </div>
    </Section>
  );
}

function Transcription({ controller }: { controller: LibraryController }) {
  const loaded = useCommand(controller, 'get_stt_config');
  const [form, setForm] = useState<SttForm | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (loaded.value !== null) setForm(sttFormFromReply(loaded.value));
  }, [loaded.value]);
  if (!form) return <Section title="Transcription backend">{loaded.error && <p class="qo-inline-error">{loaded.error}</p>}</Section>;

  const save = async (next: SttForm) => {
    setBusy(true);
    try {
      const config = sttConfigToSave(next);
      if (next.backend === 'cloud') await controller.call('validate_stt_key', { config });
      await controller.call('save_stt_config', { config });
      controller.toast(next.backend === 'cloud' ? 'Cloud transcription saved' : 'Transcription runs on this computer');
      loaded.reload();
    } catch (error) {
      controller.toast(`Couldn't save transcription settings: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="Transcription backend" intro="Transcribe on this computer, or send audio to a cloud speech-to-text service.">
      <Choice
        label="Transcription backend"
        options={[
          ['local', 'On this computer'],
          ['cloud', 'Cloud provider'],
        ]}
        value={form.backend}
        onChange={(backend) => {
          const next = { ...form, backend };
          setForm(next);
          if (backend === 'local') void save(next);
        }}
      />
      {form.backend === 'cloud' && (
        <div class="qo-set-form">
          <TextField label="Base URL" value={form.baseUrl} onInput={(baseUrl) => setForm({ ...form, baseUrl })} placeholder="https://api.openai.com/v1" mono />
          <SecretInput label="API key" field={form.apiKey} onChange={(apiKey) => setForm({ ...form, apiKey })} />
          <TextField label="Model" value={form.model} onInput={(model) => setForm({ ...form, model })} placeholder="whisper-1" mono />
          <div class="qo-set-actions">
            <CommandButton needs={['validate_stt_key', 'save_stt_config']} label={busy ? 'Checking…' : 'Validate and save'} primary busy={busy} onClick={() => void save(form)} />
          </div>
        </div>
      )}
    </Section>
  );
}

interface DetectedEngine {
  kind: string;
  installed: boolean;
  version: string | null;
  path: string | null;
}

const CLI_ENGINES: readonly ['claude' | 'codex' | 'gemini', string][] = [
  ['claude', 'Claude Code'],
  ['codex', 'Codex CLI'],
  ['gemini', 'Gemini CLI'],
];
const PROVIDERS: Record<CloudProvider, string> = { anthropic: 'Anthropic', openAi: 'OpenAI', custom: 'Custom' };

function Enrichment({ controller }: { controller: LibraryController }) {
  const loaded = useCommand(controller, 'get_engine_config');
  const detected = useCommand(controller, 'detect_engines');
  const [form, setForm] = useState<EngineForm | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (loaded.value !== null) setForm(engineFormFromReply(loaded.value));
  }, [loaded.value]);
  const engines: DetectedEngine[] = Array.isArray(detected.value)
    ? detected.value.filter((e) => e && typeof e.kind === 'string').map((e) => ({
        kind: e.kind,
        installed: e.installed === true,
        version: typeof e.version === 'string' ? e.version : null,
        path: typeof e.path === 'string' ? e.path : null,
      }))
    : [];

  const save = async (next: EngineForm, validate: boolean) => {
    setBusy(true);
    try {
      const config = engineConfigToSave(next);
      if (validate) await controller.call('validate_cloud_key', { config });
      await controller.call('save_engine_config', { config });
      controller.toast('AI engine saved');
      loaded.reload();
    } catch (error) {
      controller.toast(`Couldn't save the AI engine: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };
  const choose = (engine: EngineKind) => {
    if (!form) return;
    const next = { ...form, engine };
    setForm(next);
    if (engine !== 'cloud') void save(next, false);
  };

  return (
    <Section title="Enrichment engine" intro="Choose which engine generates titles, TL;DRs, chapters and tasks.">
      {loaded.error && <p class="qo-inline-error">{loaded.error}</p>}
      {form && (
        <>
          <div
            class="qo-engine-options"
            role="radiogroup"
            aria-label="Enrichment engine"
            data-detected={detected.value !== null || detected.error !== null ? 'true' : 'false'}
          >
            <label class="qo-engine-option">
              <input type="radio" name="qo-engine" checked={form.engine === 'local'} onChange={() => choose('local')} />
              <span>Local model (on this computer)</span>
            </label>
            {CLI_ENGINES.map(([kind, name]) => {
              const found = engines.find((e) => e.kind === kind);
              return (
                <div class="qo-engine-option" key={kind}>
                  <label class="qo-set-inline">
                    <input type="radio" name="qo-engine" checked={form.engine === kind} onChange={() => choose(kind)} />
                    <span>{name}</span>
                    <span class="qo-muted">{found?.installed ? found.version ?? 'installed' : 'not installed'}</span>
                  </label>
                  {form.engine === kind && (
                    <div class="qo-set-inline">
                      <TextField
                        label="Path (optional)"
                        value={form.cliPaths[kind]}
                        placeholder={found?.path ?? ''}
                        mono
                        onInput={(path) => setForm({ ...form, cliPaths: { ...form.cliPaths, [kind]: path } })}
                      />
                      <button type="button" class="qo-button qo-button-small" onClick={() => void save(form, false)}>
                        Save path
                      </button>
                    </div>
                  )}
                </div>
              );
            })}
            <label class="qo-engine-option">
              <input type="radio" name="qo-engine" checked={form.engine === 'cloud'} onChange={() => choose('cloud')} />
              <span>Cloud API key</span>
            </label>
          </div>
          {form.engine === 'local' && <ModelList kind="ai" controller={controller} />}
          {form.engine === 'cloud' && (
            <div class="qo-set-form">
              <Choice
                label="Provider"
                options={CLOUD_PROVIDERS.map((p) => [p, PROVIDERS[p]] as const)}
                value={form.cloudProvider}
                onChange={(cloudProvider) => setForm({ ...form, cloudProvider })}
              />
              <SecretInput label="API key" field={form.cloudApiKey} onChange={(cloudApiKey) => setForm({ ...form, cloudApiKey })} />
              <TextField label="Model" value={form.cloudModel} onInput={(cloudModel) => setForm({ ...form, cloudModel })} mono />
              <TextField label="Base URL" value={form.cloudBaseUrl} onInput={(cloudBaseUrl) => setForm({ ...form, cloudBaseUrl })} mono />
              <div class="qo-set-actions">
                <CommandButton
                  needs={['validate_cloud_key', 'save_engine_config']}
                  label={busy ? 'Checking…' : 'Validate and save'}
                  primary
                  busy={busy}
                  onClick={() => void save(form, true)}
                />
              </div>
            </div>
          )}
          <Toggle
            label="Write a TL;DR for every recording automatically"
            checked={form.autoSummarize}
            onChange={(autoSummarize) => {
              const next = { ...form, autoSummarize };
              setForm(next);
              void save(next, false);
            }}
          />
        </>
      )}
    </Section>
  );
}

export function ModelsTab({ controller }: { controller: LibraryController }) {
  return (
    <>
      <Section title="Speech models" intro="Transcription runs on this computer with one of these models.">
        <ModelList kind="whisper" controller={controller} />
      </Section>
      <Languages controller={controller} />
      <Transcription controller={controller} />
      <Enrichment controller={controller} />
    </>
  );
}
