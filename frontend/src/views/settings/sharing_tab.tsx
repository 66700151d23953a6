// Sharing: how shares reach the cloud (the account's Worker, or one's own S3 storage), the
// onboarding's set-up, and the advanced form over the share settings record.
import { useEffect, useState } from 'preact/hooks';
import { commandAvailable } from '../../available';
import { errorText } from '../../errors';
import type { LibraryController } from '../../library/controller';
import {
  shareFormFromReply,
  shareRoute,
  shareSettingsToSave,
  type ShareForm,
  type SharePlainKey,
  type ShareSecretKey,
} from '../../settings/forms';
import { CloudSetup } from '../onboarding/cloud_setup';
import { CommandButton, SecretInput, Section, TextField, useCommand } from './controls';

const PLAIN_FIELDS: readonly [SharePlainKey, string, string?][] = [
  ['sharerName', 'Your name on shares'],
  ['r2Endpoint', 'S3 endpoint', 'https://<account>.r2.cloudflarestorage.com'],
  ['r2Bucket', 'Bucket'],
  ['r2AccessKeyId', 'Access key id'],
  ['r2PublicBaseUrl', 'Public base URL', 'https://pub-….r2.dev'],
  ['workerUrl', 'Worker URL'],
];
const SECRET_FIELDS: readonly [ShareSecretKey, string][] = [
  ['r2SecretAccessKey', 'Secret access key'],
  ['workerToken', 'Worker token'],
];

const ROUTE_TEXT = {
  worker: 'Shares go through your account’s Worker.',
  storage: 'Shares go straight to your own S3 storage.',
  none: 'Sharing is not set up yet.',
} as const;

export function SharingTab({ controller }: { controller: LibraryController }) {
  const loaded = useCommand(controller, 'get_settings');
  const [form, setForm] = useState<ShareForm | null>(null);
  const [setup, setSetup] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (loaded.value !== null) setForm(shareFormFromReply(loaded.value));
  }, [loaded.value]);

  const route = form ? shareRoute(form) : 'none';
  const save = async () => {
    if (!form) return;
    setSaving(true);
    try {
      await controller.call('save_settings', { settings: shareSettingsToSave(form) });
      controller.toast('Settings saved');
      loaded.reload();
    } catch (error) {
      controller.toast(`Couldn't save settings: ${errorText(error)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <>
      <Section title="Sharing" intro="Shares live in your own cloud storage; a link plays in any browser.">
        <p class="qo-set-status" data-route={route}>
          {form ? ROUTE_TEXT[route] : loaded.error ? `Couldn't load settings: ${loaded.error}` : 'Loading…'}
        </p>
        {setup ? (
          <CloudSetup
            controller={controller}
            onFinished={() => {
              setSetup(false);
              loaded.reload();
            }}
          />
        ) : (
          <button type="button" class="qo-button qo-button-small" onClick={() => setSetup(true)}>
            {route === 'none' ? 'Set up sharing…' : 'Set up again…'}
          </button>
        )}
      </Section>
      <Section title="Advanced: bring your own S3 storage">
        {!advanced ? (
          <button type="button" class="qo-link-button" onClick={() => setAdvanced(true)}>
            Show the storage settings
          </button>
        ) : form ? (
          <form
            class="qo-set-form"
            onSubmit={(e) => {
              e.preventDefault();
              void save();
            }}
          >
            {PLAIN_FIELDS.map(([key, label, placeholder]) => (
              <TextField
                key={key}
                label={label}
                value={form.plain[key]}
                placeholder={placeholder}
                mono={key !== 'sharerName'}
                onInput={(value) => setForm({ ...form, plain: { ...form.plain, [key]: value } })}
              />
            ))}
            {SECRET_FIELDS.map(([key, label]) => (
              <SecretInput
                key={key}
                label={label}
                field={form.secrets[key]}
                onChange={(field) => setForm({ ...form, secrets: { ...form.secrets, [key]: field } })}
              />
            ))}
            <div class="qo-set-actions">
              <CommandButton needs={['save_settings']} label={saving ? 'Saving…' : 'Save'} primary busy={saving} onClick={() => void save()} />
            </div>
          </form>
        ) : (
          <p class="qo-inline-error">{loaded.error ?? 'Loading…'}</p>
        )}
        {!commandAvailable('get_settings') && <p class="qo-muted">Sharing settings are not part of this build.</p>}
      </Section>
    </>
  );
}
