// End to end with an AI command-line tool: the fake claude (it records what it was given and
// answers with a canned reply) is the only claude on the app's PATH and the chosen engine. A
// spoken recording is imported, transcribed on the device by the random-weight whisper model,
// and enriched: summary, chapters and tasks by claude, written under its label.
import assert from 'node:assert/strict';
import { copyFile, mkdir, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { scaled, waitFor } from './harness.mjs';
import { assertVadRan, call, startAppWithFakeClaude } from './library_helpers.mjs';

const fixtures = process.env.QUORVANE_E2E_FIXTURES;
const fakeTool = process.env.QUORVANE_FAKE_CLI;

const REPLY = {
  title: 'Weekly sync',
  summary: 'The team agrees on the next steps.',
  chapters: [
    { start_ms: 0, title: 'Opening' },
    { start_ms: 1000, title: 'Next steps' },
  ],
  tasks: [{ text: 'Send the notes', start_ms: 1000 }],
};

let app;
const bin = join(tmpdir(), `quorvane-e2e-bin-${process.pid}`);

before(async () => {
  assert.ok(fixtures && fakeTool, 'QUORVANE_E2E_FIXTURES and QUORVANE_FAKE_CLI must be set');
  app = await startAppWithFakeClaude({ fixtures, fakeTool, bin, brief: REPLY });
});

after(async () => {
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
  }
  await rm(bin, { recursive: true, force: true });
});

test('a transcribed recording is enriched by the claude tool', { timeout: scaled(600_000) }, async () => {
  const engines = await call(app, 'detect_engines');
  assert.equal(engines.ok, true, JSON.stringify(engines));
  assert.deepEqual(engines.value[0], { kind: 'claude', installed: true, version: 'claude 1.2.3 (fake)', path: join(bin, 'claude') });

  const saved = await call(app, 'save_engine_config', {
    config: {
      engine: 'claude', claudeAuthMode: 'subscription', anthropicApiKey: '', cliPaths: { claude: '', codex: '', gemini: '' },
      cloudProvider: 'anthropic', cloudBaseUrl: '', cloudApiKey: '', cloudModel: '', autoSummarize: false,
    },
  });
  assert.deepEqual(saved, { ok: true, value: null });

  const dir = join(app.home, 'clips');
  await mkdir(dir, { recursive: true });
  const recording = join(dir, 'standup.wav');
  await copyFile(join(fixtures, 'speech_16k.wav'), recording);
  const imported = await call(app, 'import_media', { paths: [recording] });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  const item = imported.value.imported?.[0] ?? imported.value[0] ?? imported.value;
  const mediaId = item.id ?? item.mediaId;
  assert.ok(mediaId, JSON.stringify(imported.value));

  const started = await call(app, 'transcribe_media', { mediaId });
  assert.equal(started.ok, true, JSON.stringify(started));
  let transcript = null;
  await waitFor(async () => {
    transcript = (await call(app, 'get_transcript', { mediaId })).value;
    return transcript !== null && typeof transcript.text === 'string';
  }, 'the transcript', scaled(300_000));
  assert.ok(transcript.text.trim().length > 0, 'the random model heard something');
  assertVadRan(app, mediaId);

  const asked = await call(app, 'generate_enrichment', { mediaId });
  assert.deepEqual(asked, { ok: true, value: null });
  let status = null;
  await waitFor(async () => {
    status = (await call(app, 'pipeline_status', { mediaId })).value;
    return status.summary === 'done' && status.chapters === 'done' && status.tasks === 'done';
  }, 'the enrichment', scaled(120_000));

  // claude got the timed transcript lines on standard input, never on its command line.
  const stdin = await readFile(join(app.home, 'fake-cli', 'claude.stdin'), 'utf8');
  const lines = stdin.slice(stdin.indexOf('Transcript:\n') + 'Transcript:\n'.length);
  assert.match(lines, /^\[\d+\] \S/, stdin);
  const argv = (await readFile(join(app.home, 'fake-cli', 'claude.argv'), 'utf8')).split('\0');
  assert.deepEqual(argv.slice(0, 3), ['-p', '--output-format', 'json']);
  assert.ok(!argv.some((arg) => arg.includes(lines)), 'the transcript is not an argument');
});
