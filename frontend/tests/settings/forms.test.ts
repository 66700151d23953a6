import { describe, expect, it } from 'vitest';
import { dictionarySavedMessage, splitTerms } from '../../src/settings/dictionary';
import {
  engineConfigToSave,
  engineFormFromReply,
  shareFormFromReply,
  shareRoute,
  shareSettingsToSave,
  sharingConfigured,
  sttConfigToSave,
  sttFormFromReply,
} from '../../src/settings/forms';
import {
  appHttpCommand,
  bridgeSnippet,
  companionHttpCommand,
  connectInfoFromReply,
  pickableTools,
  pickerLabel,
  shownTools,
  stdioSnippet,
  toolsFromReply,
  workingSnippets,
} from '../../src/settings/mcp_snippets';
import { modelsOnDisk, recommendedWhisperModel } from '../../src/settings/models';
import { nearestQuality } from '../../src/settings/quality';
import { KEYRING_UNREADABLE, clearSecret, secretFromReply, secretLabel, secretToSend, typeSecret } from '../../src/settings/secret_field';

// The markers the back end answers in a stored secret's place.
const SHARE_MARKER = '(stored in the keyring)';
const KEY_MARKER = '\u2022'.repeat(8);

describe('a secret field', () => {
  it.each([
    ['stored, untouched', secretFromReply(SHARE_MARKER), 'set', SHARE_MARKER],
    ['not stored, untouched', secretFromReply(''), 'not set', ''],
    ['stored, a new one typed', typeSecret(secretFromReply(SHARE_MARKER), 'new-secret'), 'set', 'new-secret'],
    ['stored, only spaces typed', typeSecret(secretFromReply(SHARE_MARKER), '   '), 'set', SHARE_MARKER],
    ['stored, removed', clearSecret(secretFromReply(SHARE_MARKER)), 'not set', ''],
    ['removed, then typed', typeSecret(clearSecret(secretFromReply(SHARE_MARKER)), 'again'), 'set', 'again'],
    ['a reply without the member', secretFromReply(undefined), 'not set', ''],
    // Unknown is not "not set", and saving the form keeps what the keyring holds.
    ['keyring unreadable, untouched', secretFromReply(KEYRING_UNREADABLE), 'keyring could not be read', KEYRING_UNREADABLE],
    ['keyring unreadable, a new one typed', typeSecret(secretFromReply(KEYRING_UNREADABLE), 'new'), 'set', 'new'],
  ])('%s: shows "%s" and sends the right value', (_, field, label, sent) => {
    expect(secretLabel(field)).toBe(label);
    expect(secretToSend(field)).toBe(sent);
  });
});

describe('the share settings form', () => {
  const reply = {
    r2Endpoint: 'https://acc.r2.cloudflarestorage.com',
    r2Bucket: 'quorvane-share',
    r2AccessKeyId: 'AKID',
    r2SecretAccessKey: SHARE_MARKER,
    r2PublicBaseUrl: 'https://pub.example.net',
    workerUrl: '',
    workerToken: '',
    sharerName: 'Ada',
  };

  it('saves back what it loaded, with the stored secret as its marker, all eight keys in order', () => {
    const saved = shareSettingsToSave(shareFormFromReply(reply));
    expect(saved).toEqual(reply);
    expect(Object.keys(saved)).toEqual(Object.keys(reply));
  });

  it('sends a newly typed secret and keeps the other one', () => {
    const form = shareFormFromReply(reply);
    form.secrets.workerToken = typeSecret(form.secrets.workerToken, 'tok-123');
    form.plain.workerUrl = 'https://worker.example.net';
    const saved = shareSettingsToSave(form);
    expect(saved.workerToken).toBe('tok-123');
    expect(saved.r2SecretAccessKey).toBe(SHARE_MARKER);
  });

  it.each([
    ['own storage complete', {}, 'storage'],
    ['no public address', { r2PublicBaseUrl: ' ' }, 'none'],
    ['storage secret missing', { r2SecretAccessKey: '' }, 'none'],
    ['worker with its token', { r2Endpoint: '', workerUrl: 'https://w.example.net', workerToken: SHARE_MARKER }, 'worker'],
    ['worker without a token', { r2Endpoint: '', workerUrl: 'https://w.example.net' }, 'none'],
  ])('reads the route: %s', (_, patch, route) => {
    expect(shareRoute(shareFormFromReply({ ...reply, ...patch }))).toBe(route);
  });

  it('counts an unreadable reply as not configured', () => {
    expect(sharingConfigured(null)).toBe(false);
    expect(sharingConfigured('nonsense')).toBe(false);
  });
});

describe('the engine and speech-to-text forms', () => {
  const engine = {
    engine: 'cloud',
    claudeAuthMode: 'subscription',
    anthropicApiKey: '',
    cliPaths: { claude: '', codex: '/opt/codex', gemini: '' },
    cloudProvider: 'openAi',
    cloudBaseUrl: 'https://api.example.net/v1',
    cloudApiKey: KEY_MARKER,
    cloudModel: 'model-x',
    autoSummarize: true,
  };

  it('round-trips the engine configuration with the stored key as its marker', () => {
    expect(engineConfigToSave(engineFormFromReply(engine))).toEqual(engine);
  });

  it('sends a typed key in place of the marker, and reads unknown names as the defaults', () => {
    const form = engineFormFromReply({ ...engine, engine: 'Cloud', cloudProvider: 'other' });
    form.cloudApiKey = typeSecret(form.cloudApiKey, 'sk-new');
    const saved = engineConfigToSave(form);
    expect(saved).toMatchObject({ engine: 'local', cloudProvider: 'anthropic', cloudApiKey: 'sk-new', anthropicApiKey: '' });
  });

  it('round-trips the speech-to-text configuration', () => {
    const stt = { backend: 'cloud', cloud: { baseUrl: 'https://stt.example.net', apiKey: KEY_MARKER, model: 'whisper-1' } };
    expect(sttConfigToSave(sttFormFromReply(stt))).toEqual(stt);
    const cleared = sttFormFromReply(stt);
    cleared.apiKey = clearSecret(cleared.apiKey);
    expect(sttConfigToSave(cleared)).toEqual({ ...stt, cloud: { ...stt.cloud, apiKey: '' } });
  });
});

describe('small rules of the tabs', () => {
  it.each([
    [2000, 1920],
    [1920, 1920],
    [5000, 3840],
    [0, 1280],
    [1600, 1280],
    [2300, 2560],
    [Number.NaN, 1920],
  ])('a stored quality of %d shows as %d', (stored, shown) => {
    expect(nearestQuality(stored)).toBe(shown);
  });

  it('splits the dictionary at white space and reports dropped terms', () => {
    expect(splitTerms('  Kubernetes  gRPC\nquorvane\tAda ')).toEqual(['Kubernetes', 'gRPC', 'quorvane', 'Ada']);
    expect(splitTerms('   ')).toEqual([]);
    expect(dictionarySavedMessage(3, 3)).toBe('Dictionary saved');
    expect(dictionarySavedMessage(2, 3)).toBe('Dictionary saved. Kept 2 of 3 terms (duplicates and overlong entries dropped).');
  });

  it('sums the models on disk', () => {
    expect(modelsOnDisk([{ downloaded: false, size: 10 }])).toBe('No models on disk');
    expect(modelsOnDisk([{ downloaded: true, size: 1_500_000_000 }, { downloaded: true, size: 100_000_000 }])).toBe('2 on disk, 1.6 GB');
  });

  it('recommends a lighter speech model on a small machine', () => {
    expect(recommendedWhisperModel(16 * 1024 ** 3, 'de')).toBe('large-v3-turbo');
    expect(recommendedWhisperModel(4 * 1024 ** 3, 'de')).toBe('small');
    expect(recommendedWhisperModel(4 * 1024 ** 3, 'en')).toBe('small.en');
  });
});

describe('the MCP snippets', () => {
  const info = connectInfoFromReply({
    mcpBinPath: '/opt/quorvane/quorvane-mcp',
    mcpBinAvailable: false,
    dbPath: '/home/u/.local/share/org.quorvane.quorvane/app.db',
    mediaRoot: '/home/u/Videos/quorvane',
    httpPort: 4320,
    hearthsidePort: 4319,
    hearthsideBuilt: true,
  });

  it('fills the stdio server and the two command lines', () => {
    expect(stdioSnippet(info)).toBe(
      [
        '{',
        '  "mcpServers": {',
        '    "quorvane": {',
        '      "command": "/opt/quorvane/quorvane-mcp",',
        '      "env": {',
        '        "QUORVANE_DB": "/home/u/.local/share/org.quorvane.quorvane/app.db",',
        '        "QUORVANE_MEDIA_ROOT": "/home/u/Videos/quorvane"',
        '      }',
        '    }',
        '  }',
        '}',
      ].join('\n'),
    );
    expect(appHttpCommand(info)).toBe('claude mcp add --transport http quorvane-app http://127.0.0.1:4320/mcp');
    expect(companionHttpCommand(info)).toBe('claude mcp add --transport http quorvane-hearthside http://127.0.0.1:4319/_hearthside/mcp');
  });

  it('pins the bridge package instead of running whatever the registry serves', () => {
    const bridge = JSON.parse(bridgeSnippet(info));
    expect(bridge.mcpServers.quorvane).toEqual({
      command: 'npx',
      args: ['-y', 'mcp-remote@0.15.1', 'http://127.0.0.1:4320/mcp', '--allow-http'],
    });
  });

  it('offers only what works: built servers, and HTTP on the port the endpoint really has', () => {
    const base = { mcpBinPath: '/opt/quorvane/quorvane-mcp', dbPath: '/d/app.db', mediaRoot: '/m', hearthsidePort: 4319 };
    const cases: [Record<string, unknown>, string[]][] = [
      [{ ...base, mcpBinAvailable: false, hearthsideBuilt: false, httpPort: 43999 }, ['app', 'bridge']],
      [{ ...base, mcpBinAvailable: true, hearthsideBuilt: true, httpPort: 4320 }, ['stdio', 'app', 'companion', 'bridge']],
      [{ ...base, mcpBinAvailable: true, hearthsideBuilt: false, httpPort: 0 }, ['stdio']],
      [{ ...base, mcpBinAvailable: false, hearthsideBuilt: false }, []],
    ];
    for (const [reply, keys] of cases) {
      expect(workingSnippets(connectInfoFromReply(reply)).map((s) => s.key)).toEqual(keys);
    }
    const moved = workingSnippets(connectInfoFromReply(cases[0][0]));
    expect(moved.map((s) => s.text).join('\n')).not.toContain('4320');
    expect(moved[0].text).toBe('claude mcp add --transport http quorvane-app http://127.0.0.1:43999/mcp');
  });

  it('lists connected and picked tools, and offers the rest in the picker', () => {
    const tools = toolsFromReply([
      { id: 'claude-code', name: 'Claude Code', state: 'connected', auto: true },
      { id: 'cursor', name: 'Cursor', state: 'installed', auto: true },
      { id: 'zed', name: 'Zed', state: 'missing', auto: false },
      { name: 'no id' },
    ]);
    const picked = new Set(['zed']);
    expect(shownTools(tools, picked).map((t) => t.id)).toEqual(['claude-code', 'zed']);
    expect(pickableTools(tools, picked).map(pickerLabel)).toEqual(['Cursor — installed']);
  });
});
