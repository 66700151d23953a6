// Pieces the settings tabs and the onboarding steps share: sections, switches, secret fields,
// the path picker and the model download progress.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { commandAvailable, NOT_AVAILABLE } from '../../available';
import { invoke, listen, type ArgsParam, type BareCommand, type ReplyOf } from '../../ipc';
import type { LibraryController } from '../../library/controller';
import type { InvokeName } from '../../ipc_contract';
import { progressPercent, progressText, type ModelProgress } from '../../settings/models';
import { clearSecret, secretIsSet, secretLabel, secretUnreadable, typeSecret, type SecretField } from '../../settings/secret_field';

export function Section({ title, intro, children }: { title: string; intro?: string; children: ComponentChildren }) {
  return (
    <section class="qo-set-section" aria-label={title}>
      <h3 class="qo-set-title">{title}</h3>
      {intro && <p class="qo-muted qo-set-intro">{intro}</p>}
      {children}
    </section>
  );
}

export function Toggle({ label, checked, disabled, onChange }: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  return (
    <label class="qo-switch">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <span class="qo-switch-track" aria-hidden="true" />
      <span>{label}</span>
    </label>
  );
}

export function Choice<T extends string | number>({ label, options, value, onChange, disabled }: {
  label: string;
  options: readonly (readonly [T, string])[];
  value: T;
  onChange: (value: T) => void;
  disabled?: boolean;
}) {
  return (
    <div class="qo-segmented qo-set-choice" role="radiogroup" aria-label={label}>
      {options.map(([option, text]) => (
        <button
          type="button"
          role="radio"
          key={String(option)}
          aria-checked={option === value}
          disabled={disabled}
          onClick={() => onChange(option)}
        >
          {text}
        </button>
      ))}
    </div>
  );
}

export function TextField({ label, value, onInput, placeholder, mono }: {
  label: string;
  value: string;
  onInput: (value: string) => void;
  placeholder?: string;
  mono?: boolean;
}) {
  return (
    <label class="qo-set-field">
      <span class="qo-set-label">{label}</span>
      <input
        class={mono ? 'qo-set-input qo-set-mono' : 'qo-set-input'}
        value={value}
        placeholder={placeholder}
        spellcheck={false}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
      />
    </label>
  );
}

// A secret is never shown: the field is empty, a marker says whether one is stored (or that the
// keyring could not be read), and what the user types replaces it.
export function SecretInput({ label, field, onChange }: { label: string; field: SecretField; onChange: (field: SecretField) => void }) {
  const unreadable = secretUnreadable(field);
  const stored = field.marker !== '' && !field.cleared && !unreadable;
  return (
    <label class="qo-set-field">
      <span class="qo-set-label">
        {label}
        <span class="qo-secret-mark" data-set={unreadable ? 'unknown' : secretIsSet(field) ? 'true' : 'false'}>
          {secretLabel(field)}
        </span>
      </span>
      <span class="qo-set-inline">
        <input
          class="qo-set-input qo-set-mono"
          type="password"
          autocomplete="off"
          value={field.typed ?? ''}
          placeholder={
            unreadable
              ? 'The desktop keyring could not be read — what is stored stays; type to replace'
              : stored
                ? 'Stored in the keyring — type to replace'
                : 'Not set'
          }
          onInput={(e) => onChange(typeSecret(field, (e.target as HTMLInputElement).value))}
        />
        {stored && (
          <button type="button" class="qo-link-button" onClick={() => onChange(clearSecret(field))}>
            Remove
          </button>
        )}
      </span>
    </label>
  );
}

// A button that runs a command: disabled with the usual note when this build lacks it.
export function CommandButton({ needs, label, onClick, primary, danger, busy, small }: {
  needs: InvokeName[];
  label: string;
  onClick: () => void;
  primary?: boolean;
  danger?: boolean;
  busy?: boolean;
  small?: boolean;
}) {
  const available = needs.every(commandAvailable);
  const classes = ['qo-button', primary ? 'qo-button-primary' : '', danger ? 'qo-button-danger' : '', small ? 'qo-button-small' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <button type="button" class={classes} disabled={!available || busy} title={available ? undefined : NOT_AVAILABLE} onClick={onClick}>
      {label}
    </button>
  );
}

export function ProgressBar({ progress }: { progress: ModelProgress }) {
  const pct = progressPercent(progress);
  return (
    <span class="qo-set-progress">
      <span class="qo-progress" style={{ ['--qo-pct' as string]: `${pct ?? 0}%` }} />
      <span class="qo-muted">{progressText(progress)}</span>
    </span>
  );
}

// Loads a command's answer once; a failure is kept to show beside the section.
export function useCommand<C extends BareCommand>(controller: Pick<LibraryController, 'call'>, cmd: C, deps: unknown[] = []) {
  const [value, setValue] = useState<ReplyOf<C> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [version, setVersion] = useState(0);
  useEffect(() => {
    let live = true;
    if (!commandAvailable(cmd)) {
      setError(NOT_AVAILABLE);
      return;
    }
    controller.call<C>(cmd, ...([] as unknown as ArgsParam<C>)).then(
      (v) => {
        if (!live) return;
        setValue(v);
        setError(null);
      },
      (e) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [controller, cmd, version, ...deps]);
  return { value, error, reload: () => setVersion((n) => n + 1), set: setValue };
}

export type ModelKind = 'whisper' | 'ai';

export interface DownloadState {
  progress: Record<string, ModelProgress>;
  errors: Record<string, string>;
}

// The download events of one kind of model, kept while the view is shown; `onSettled` runs when
// a download ends in any way, so the view can read the models again.
export function useModelDownloads(kind: ModelKind, onSettled: () => void): DownloadState {
  const [state, setState] = useState<DownloadState>({ progress: {}, errors: {} });
  useEffect(() => {
    const model = (p: unknown) => (p && typeof p === 'object' && typeof (p as { model?: unknown }).model === 'string' ? (p as { model: string }).model : '');
    const done = (p: unknown, error: string | null) => {
      const id = model(p);
      setState((s) => {
        const progress = { ...s.progress };
        delete progress[id];
        const errors = { ...s.errors };
        if (error === null) delete errors[id];
        else errors[id] = error;
        return { progress, errors };
      });
      onSettled();
    };
    const stops = [
      listen(`${kind}:model-progress`, (p) => {
        const id = model(p);
        const r = (p ?? {}) as { downloadedMb?: unknown; totalMb?: unknown };
        const n = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
        setState((s) => ({ ...s, progress: { ...s.progress, [id]: { downloadedMb: n(r.downloadedMb), totalMb: n(r.totalMb) } } }));
      }),
      listen(`${kind}:model-ready`, (p) => done(p, null)),
      listen(`${kind}:model-cancelled`, (p) => done(p, null)),
      listen(`${kind}:model-error`, (p) => {
        const error = p && typeof p === 'object' && typeof (p as { error?: unknown }).error === 'string' ? (p as { error: string }).error : 'download failed';
        done(p, error);
      }),
    ];
    return () => stops.forEach((stop) => stop());
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [kind]);
  return state;
}

// The windowed shell's native dialog; null when the user cancels, undefined where there is no
// dialog (a browser page), so the caller can offer a typed path instead.
export async function pickPath(options: { title: string; directory?: boolean; defaultPath?: string }): Promise<string | null | undefined> {
  let paths: string[] | null;
  try {
    paths = await invoke('plugin:dialog|open', { multiple: false, ...options });
  } catch {
    return undefined;
  }
  return paths && paths.length > 0 ? paths[0] : null;
}
