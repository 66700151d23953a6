// Sharing set-up: Cloudflare (sign in in the browser, pick the account) or Backblaze B2 (an
// application key), with the set-up's progress, and at the end the addresses and one-click
// connection of the AI tools found on this computer.
import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../../errors';
import { listen } from '../../ipc';
import type { LibraryController } from '../../library/controller';
import {
  applyProgress,
  B2_STEPS,
  CLOUDFLARE_STEPS,
  ONE_CLICK_TOOLS,
  startingProgress,
  type Progress,
} from '../../onboarding/setup_progress';
import { CommandButton, SecretInput, TextField } from '../settings/controls';
import { connectInfoFromReply, mcpEndpoint } from '../../settings/mcp_snippets';
import { secretFromReply, secretToSend, type SecretField } from '../../settings/secret_field';

type Provider = 'cloudflare' | 'b2';
type Phase =
  | { kind: 'choose' }
  | { kind: 'accounts'; accounts: { id: string; name: string }[] }
  | { kind: 'running'; provider: Provider }
  | { kind: 'finished'; publicBaseUrl: string; mcpUrl: string }
  | { kind: 'failed'; provider: Provider; error: string };

// The endpoint's default address, for when the back end cannot say which port it listens on.
const MCP_URL = 'http://127.0.0.1:4320/mcp';

function Steps({ steps, progress }: { steps: readonly [string, string][]; progress: Progress }) {
  return (
    <ol class="qo-steps" aria-label="Set-up progress">
      {steps.map(([step, label]) => (
        <li key={step} data-step={step} data-status={progress[step]}>
          <span class="qo-step-mark" aria-hidden="true" />
          <span>{label}</span>
          <span class="qo-muted qo-step-status">{progress[step] === 'waiting' ? '' : progress[step]}</span>
        </li>
      ))}
    </ol>
  );
}

function ConnectTools({ controller }: { controller: LibraryController }) {
  const [states, setStates] = useState<Record<string, string>>({});
  useEffect(() => {
    controller.call('detect_tools').then(
      (s) => setStates(s && typeof s === 'object' ? s : {}),
      (e) => controller.toast(`Couldn't check for installed tools: ${errorText(e)}`),
    );
  }, [controller]);
  const found = ONE_CLICK_TOOLS.filter(([key]) => states[key] === 'installed' || states[key] === 'connected');
  if (found.length === 0) return null;
  return (
    <ul class="qo-set-list" aria-label="AI tools found">
      {found.map(([key, id, name]) => (
        <li key={id} class="qo-set-row" data-tool={id}>
          <span class="qo-set-grow">{name}</span>
          {states[key] === 'connected' ? (
            <span class="qo-muted">Connected</span>
          ) : (
            <CommandButton
              needs={['connect_tool']}
              label="Connect"
              small
              onClick={() =>
                controller.call('connect_tool', { tool: id }).then(
                  () => {
                    setStates({ ...states, [key]: 'connected' });
                    controller.toast(`${name} connected. Restart the tool.`);
                  },
                  (e) => controller.toast(`Couldn't write the config: ${errorText(e)}`),
                )
              }
            />
          )}
        </li>
      ))}
    </ul>
  );
}

export function CloudSetup({ controller, onFinished }: { controller: LibraryController; onFinished: () => void }) {
  const [phase, setPhase] = useState<Phase>({ kind: 'choose' });
  const [cf, setCf] = useState<Progress>(startingProgress(CLOUDFLARE_STEPS));
  const [b2, setB2] = useState<Progress>(startingProgress(B2_STEPS));
  const [keyId, setKeyId] = useState('');
  const [appKey, setAppKey] = useState<SecretField>(secretFromReply(''));
  const [signingIn, setSigningIn] = useState(false);

  useEffect(() => {
    const stops = [
      listen('setup-progress', (p) => setCf((s) => applyProgress(s, p))),
      listen('b2-setup-progress', (p) => setB2((s) => applyProgress(s, p))),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  const finished = async (reply: unknown) => {
    const r = (reply && typeof reply === 'object' ? reply : {}) as { publicBaseUrl?: unknown; mcpUrl?: unknown };
    let mcpUrl = typeof r.mcpUrl === 'string' && r.mcpUrl !== '' ? r.mcpUrl : '';
    if (mcpUrl === '') {
      // The B2 set-up does not name the endpoint: the port it really listens on does.
      const info = connectInfoFromReply(await controller.call('connect_info').catch(() => null));
      mcpUrl = info.httpPort > 0 ? mcpEndpoint(info) : MCP_URL;
    }
    setPhase({ kind: 'finished', publicBaseUrl: typeof r.publicBaseUrl === 'string' ? r.publicBaseUrl : '', mcpUrl });
  };

  const provision = async (accountId: string) => {
    setCf(startingProgress(CLOUDFLARE_STEPS));
    setPhase({ kind: 'running', provider: 'cloudflare' });
    try {
      await finished(await controller.call('start_provisioning', { accountId }));
    } catch (error) {
      setPhase({ kind: 'failed', provider: 'cloudflare', error: errorText(error) });
    }
  };

  const signIn = async () => {
    setSigningIn(true);
    try {
      const reply = await controller.call('connect_cloudflare');
      const accounts = (Array.isArray(reply) ? reply : [])
        .filter((a) => a && typeof a.id === 'string')
        .map((a) => ({ id: a.id as string, name: typeof a.name === 'string' ? a.name : a.id }));
      if (accounts.length === 0) setPhase({ kind: 'failed', provider: 'cloudflare', error: 'No account came back from the sign-in' });
      else if (accounts.length === 1) await provision(accounts[0].id);
      else setPhase({ kind: 'accounts', accounts });
    } catch (error) {
      setPhase({ kind: 'failed', provider: 'cloudflare', error: errorText(error) });
    } finally {
      setSigningIn(false);
    }
  };

  const startB2 = async () => {
    setB2(startingProgress(B2_STEPS));
    setPhase({ kind: 'running', provider: 'b2' });
    try {
      await finished(await controller.call('b2_start_provisioning', { keyId: keyId.trim(), applicationKey: secretToSend(appKey).trim() }));
    } catch (error) {
      setPhase({ kind: 'failed', provider: 'b2', error: errorText(error) });
    }
  };

  const external = (url: string) => void controller.call('open_external', { url }).catch(() => {});

  switch (phase.kind) {
    case 'accounts':
      return (
        <div class="qo-cloud" data-phase="accounts">
          <p>Which account should hold your shares?</p>
          <ul class="qo-set-list">
            {phase.accounts.map((account) => (
              <li key={account.id} class="qo-set-row">
                <span class="qo-set-grow">{account.name}</span>
                <button type="button" class="qo-button qo-button-small" onClick={() => void provision(account.id)}>
                  Use this account
                </button>
              </li>
            ))}
          </ul>
        </div>
      );
    case 'running':
    case 'failed': {
      const cloudflare = phase.provider === 'cloudflare';
      return (
        <div class="qo-cloud" data-phase={phase.kind}>
          <Steps steps={cloudflare ? CLOUDFLARE_STEPS : B2_STEPS} progress={cloudflare ? cf : b2} />
          {phase.kind === 'failed' && (
            <>
              <p class="qo-inline-error">Set-up failed: {phase.error}</p>
              <button type="button" class="qo-button qo-button-small" onClick={() => setPhase({ kind: 'choose' })}>
                Try again
              </button>
            </>
          )}
        </div>
      );
    }
    case 'finished':
      return (
        <div class="qo-cloud" data-phase="finished">
          <p>Sharing is ready.</p>
          <dl class="qo-facts qo-set-facts">
            <div>
              <dt>Public address</dt>
              <dd>{phase.publicBaseUrl || '—'}</dd>
            </div>
            <div>
              <dt>MCP address</dt>
              <dd>{phase.mcpUrl}</dd>
            </div>
          </dl>
          <ConnectTools controller={controller} />
          <button type="button" class="qo-button qo-button-primary" onClick={onFinished}>
            Done
          </button>
        </div>
      );
    case 'choose':
      return (
        <div class="qo-cloud" data-phase="choose">
          <div class="qo-cloud-choices">
            <div class="qo-cloud-choice" data-provider="cloudflare">
              <h4>Cloudflare</h4>
              <p class="qo-muted">Sign in in your browser; quorvane creates the bucket and a share Worker in your account.</p>
              <CommandButton
                needs={['connect_cloudflare', 'start_provisioning']}
                label={signingIn ? 'Waiting for the browser…' : 'Sign in with Cloudflare'}
                primary
                busy={signingIn}
                onClick={() => void signIn()}
              />
              <button type="button" class="qo-link-button" onClick={() => external('https://dash.cloudflare.com/sign-up')}>
                Create a free account
              </button>
            </div>
            <form
              class="qo-cloud-choice"
              data-provider="b2"
              onSubmit={(e) => {
                e.preventDefault();
                void startB2();
              }}
            >
              <h4>Backblaze B2</h4>
              <p class="qo-muted">Use an application key with access to all buckets.</p>
              <TextField label="Key id" value={keyId} onInput={setKeyId} mono />
              <SecretInput label="Application key" field={appKey} onChange={setAppKey} />
              <CommandButton
                needs={['b2_start_provisioning']}
                label="Set up B2"
                primary
                busy={keyId.trim() === '' || secretToSend(appKey).trim() === ''}
                onClick={() => void startB2()}
              />
              <button type="button" class="qo-link-button" onClick={() => external('https://secure.backblaze.com/app_keys.htm')}>
                Create an application key
              </button>
            </form>
          </div>
        </div>
      );
  }
}
