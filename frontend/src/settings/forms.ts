// The settings records the tabs edit, read from their replies and written back for a save.
// Secrets travel as SecretField (secret_field.ts); everything else as the text the user sees.
import type { ArgsOf } from '../ipc';
import { secretFromReply, secretIsSet, secretToSend, type SecretField } from './secret_field';

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

// Sharing: the eight keys of the share settings record.
export const SHARE_PLAIN_KEYS = ['r2Endpoint', 'r2Bucket', 'r2AccessKeyId', 'r2PublicBaseUrl', 'workerUrl', 'sharerName'] as const;
export const SHARE_SECRET_KEYS = ['r2SecretAccessKey', 'workerToken'] as const;
export type SharePlainKey = (typeof SHARE_PLAIN_KEYS)[number];
export type ShareSecretKey = (typeof SHARE_SECRET_KEYS)[number];

export interface ShareForm {
  plain: Record<SharePlainKey, string>;
  secrets: Record<ShareSecretKey, SecretField>;
}

export function shareFormFromReply(reply: unknown): ShareForm {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const plain = {} as Record<SharePlainKey, string>;
  for (const key of SHARE_PLAIN_KEYS) plain[key] = text(r[key]);
  const secrets = {} as Record<ShareSecretKey, SecretField>;
  for (const key of SHARE_SECRET_KEYS) secrets[key] = secretFromReply(r[key]);
  return { plain, secrets };
}

// All eight keys, in the record's order, as save_settings reads them.
export function shareSettingsToSave(form: ShareForm): ArgsOf<'save_settings'>['settings'] {
  return {
    r2Endpoint: form.plain.r2Endpoint,
    r2Bucket: form.plain.r2Bucket,
    r2AccessKeyId: form.plain.r2AccessKeyId,
    r2SecretAccessKey: secretToSend(form.secrets.r2SecretAccessKey),
    r2PublicBaseUrl: form.plain.r2PublicBaseUrl,
    workerUrl: form.plain.workerUrl,
    workerToken: secretToSend(form.secrets.workerToken),
    sharerName: form.plain.sharerName,
  };
}

export type ShareRoute = 'worker' | 'storage' | 'none';

const filled = (value: string) => value.trim() !== '';

// The same rule the back end uses to decide whether sharing works: the account's Worker, or
// one's own S3 storage, each with the public address of the bucket.
export function shareRoute(form: ShareForm): ShareRoute {
  const { plain, secrets } = form;
  if (!filled(plain.r2PublicBaseUrl)) return 'none';
  if (filled(plain.workerUrl) && secretIsSet(secrets.workerToken)) return 'worker';
  if (filled(plain.r2Endpoint) && filled(plain.r2Bucket) && filled(plain.r2AccessKeyId) && secretIsSet(secrets.r2SecretAccessKey)) {
    return 'storage';
  }
  return 'none';
}

export function sharingConfigured(reply: unknown): boolean {
  return shareRoute(shareFormFromReply(reply)) !== 'none';
}

// The enrichment engine.
export const ENGINE_KINDS = ['local', 'claude', 'codex', 'gemini', 'cloud'] as const;
export type EngineKind = (typeof ENGINE_KINDS)[number];
export const CLOUD_PROVIDERS = ['anthropic', 'openAi', 'custom'] as const;
export type CloudProvider = (typeof CLOUD_PROVIDERS)[number];

export interface EngineForm {
  engine: EngineKind;
  claudeAuthMode: 'subscription' | 'apiKey';
  anthropicApiKey: SecretField;
  cliPaths: { claude: string; codex: string; gemini: string };
  cloudProvider: CloudProvider;
  cloudBaseUrl: string;
  cloudApiKey: SecretField;
  cloudModel: string;
  autoSummarize: boolean;
}

function oneOf<T extends string>(value: unknown, names: readonly T[], fallback: T): T {
  return names.includes(value as T) ? (value as T) : fallback;
}

export function engineFormFromReply(reply: unknown): EngineForm {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const paths = (r.cliPaths && typeof r.cliPaths === 'object' ? r.cliPaths : {}) as Record<string, unknown>;
  return {
    engine: oneOf(r.engine, ENGINE_KINDS, 'local'),
    claudeAuthMode: r.claudeAuthMode === 'apiKey' ? 'apiKey' : 'subscription',
    anthropicApiKey: secretFromReply(r.anthropicApiKey),
    cliPaths: { claude: text(paths.claude), codex: text(paths.codex), gemini: text(paths.gemini) },
    cloudProvider: oneOf(r.cloudProvider, CLOUD_PROVIDERS, 'anthropic'),
    cloudBaseUrl: text(r.cloudBaseUrl),
    cloudApiKey: secretFromReply(r.cloudApiKey),
    cloudModel: text(r.cloudModel),
    autoSummarize: r.autoSummarize === true,
  };
}

export function engineConfigToSave(form: EngineForm): ArgsOf<'save_engine_config'>['config'] {
  return {
    engine: form.engine,
    claudeAuthMode: form.claudeAuthMode,
    anthropicApiKey: secretToSend(form.anthropicApiKey),
    cliPaths: { ...form.cliPaths },
    cloudProvider: form.cloudProvider,
    cloudBaseUrl: form.cloudBaseUrl,
    cloudApiKey: secretToSend(form.cloudApiKey),
    cloudModel: form.cloudModel,
    autoSummarize: form.autoSummarize,
  };
}

// Speech-to-text: on this device or at a cloud endpoint.
export interface SttForm {
  backend: 'local' | 'cloud';
  baseUrl: string;
  apiKey: SecretField;
  model: string;
}

export function sttFormFromReply(reply: unknown): SttForm {
  const r = (reply && typeof reply === 'object' ? reply : {}) as Record<string, unknown>;
  const cloud = (r.cloud && typeof r.cloud === 'object' ? r.cloud : {}) as Record<string, unknown>;
  return {
    backend: r.backend === 'cloud' ? 'cloud' : 'local',
    baseUrl: text(cloud.baseUrl),
    apiKey: secretFromReply(cloud.apiKey),
    model: text(cloud.model),
  };
}

export function sttConfigToSave(form: SttForm): ArgsOf<'save_stt_config'>['config'] {
  return { backend: form.backend, cloud: { baseUrl: form.baseUrl, apiKey: secretToSend(form.apiKey), model: form.model } };
}
