// End to end on the device: a spoken recording is imported, transcribed by the random-weight
// whisper model and, with automatic enrichment on the local engine, enriched by a tiny llama
// model without anyone asking. The model's weights are made to close every JSON string and
// list at once, so its replies are short and valid (and say nothing). The cloud key saved on
// the way lives in the keyring (this suite runs inside a private one), never in app.db.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readdir, readFile } from 'node:fs/promises';
import { request } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { scaled, startApp, waitFor } from './harness.mjs';
import { assertVadRan, call } from './library_helpers.mjs';

const run = promisify(execFile);
const fixtures = process.env.QUORVANE_E2E_FIXTURES;
const CLOUD_KEY = 'sk-e2e-local-0123456789abcdef';

let app;
const events = [];
let stream;

// The bridge's event stream, as the page reads it, collected from the start.
function listen(target) {
  return new Promise((resolve, reject) => {
    const path = `/events?${new URLSearchParams({ key: target.key, label: 'main' })}`;
    const sent = request(`${target.base}${path}`, { agent: false }, (response) => {
      if (response.statusCode !== 200) {
        reject(new Error(`events: HTTP ${response.statusCode}`));
        return;
      }
      response.setEncoding('utf8');
      let buffered = '';
      response.on('data', (chunk) => {
        buffered += chunk;
        let end;
        while ((end = buffered.indexOf('\n\n')) >= 0) {
          const block = buffered.slice(0, end);
          buffered = buffered.slice(end + 2);
          for (const line of block.split('\n')) {
            if (!line.startsWith('data:')) continue;
            try {
              events.push(JSON.parse(line.slice(5)));
            } catch {
              // not an event record
            }
          }
        }
      });
      resolve(sent);
    });
    sent.on('error', reject);
    sent.end();
  });
}

before(async () => {
  assert.ok(fixtures, 'QUORVANE_E2E_FIXTURES must be set');
  assert.ok(process.env.QUORVANE_IN_PRIVATE_KEYRING === '1', 'run inside tests/support/with-keyring');
  app = await startApp({
    QUORVANE_WHISPER_MODEL: join(fixtures, 'ggml-random-tiny.bin'),
    QUORVANE_VAD_MODEL: join(fixtures, 'ggml-silero-v5.bin'),
    QUORVANE_AI_MODEL: join(fixtures, 'tiny-eager-llama.gguf'),
  });
  const models = join(app.home, 'data', 'org.quorvane.quorvane', 'models');
  await mkdir(models, { recursive: true });
  await copyFile(join(fixtures, 'ggml-silero-v5.bin'), join(models, 'ggml-silero-v5.1.2.bin'));
  stream = await listen(app);
});

after(async () => {
  stream?.destroy();
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
  }
});

test('an imported recording is transcribed and then enriched on the device', { timeout: scaled(600_000) }, async () => {
  const saved = await call(app, 'save_engine_config', {
    config: {
      engine: 'local', claudeAuthMode: 'subscription', anthropicApiKey: '', cliPaths: { claude: '', codex: '', gemini: '' },
      cloudProvider: 'openAi', cloudBaseUrl: '', cloudApiKey: CLOUD_KEY, cloudModel: '', autoSummarize: true,
    },
  });
  assert.deepEqual(saved, { ok: true, value: null });

  // A recording under its placeholder title, the only kind of title an automatic one replaces;
  // the speech repeated past the 2 minutes the local engine asks for (speech detection leaves
  // silence out, so there is talk all along for the transcript).
  const dir = join(app.home, 'clips');
  await mkdir(dir, { recursive: true });
  const recording = join(dir, 'Recording 2026-12-17 09.30.00.wav');
  await run('ffmpeg', ['-nostdin', '-v', 'error', '-stream_loop', '10', '-i', join(fixtures, 'speech_16k.wav'), '-t', '125',
    recording]);
  const imported = await call(app, 'import_media', { paths: [recording] });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  const item = imported.value.imported?.[0] ?? imported.value[0] ?? imported.value;
  const mediaId = item.id ?? item.mediaId;
  assert.ok(mediaId, JSON.stringify(imported.value));

  // Nobody asks for either step: the import queues the transcription, the saved transcript the
  // enrichment.
  let status = null;
  await waitFor(async () => {
    status = (await call(app, 'pipeline_status', { mediaId })).value;
    return status.summary === 'done' && status.chapters === 'done' && status.tasks === 'done';
  }, 'the enrichment', scaled(480_000));
  const transcript = (await call(app, 'get_transcript', { mediaId })).value;
  assert.ok(transcript && transcript.text.trim().length > 0, 'the random model heard something');
  assertVadRan(app, mediaId);

  // One row of each kind, written under the selected model's name, in the form its kind has
  // (the model's words themselves are nonsense).
  const annotations = (await call(app, 'list_annotations', { mediaId })).value;
  for (const kind of ['summary', 'chapters', 'tasks']) {
    const rows = annotations.filter((a) => a.kind === kind);
    assert.equal(rows.length, 1, `one ${kind} row (${JSON.stringify(annotations)})`);
    assert.equal(rows[0].model, 'qwen2.5-1.5b-instruct');
    const content = JSON.parse(rows[0].contentJson);
    if (kind === 'summary') assert.equal(typeof content.text, 'string', rows[0].contentJson);
    else assert.ok(Array.isArray(content), rows[0].contentJson);
  }

  // The rows are written before their events go out, and a busy machine may deliver them later.
  const wanted = ['transcribe:started', 'transcribe:done', 'enrich:summary-started', 'enrich:summary-done',
    'enrich:tasks-started', 'enrich:tasks-done'];
  const named = () => events.filter((e) => e.payload?.mediaId === mediaId).map((e) => e.event);
  await waitFor(() => wanted.every((name) => named().includes(name)), 'the enrichment events', scaled(30_000))
    .catch(() => {});
  for (const name of wanted) assert.ok(named().includes(name), `${name} arrived (got ${named().join(', ')})`);

  // The placeholder title is replaced once by the model's first line, without quotes at its
  // ends and at most 80 characters, and the change is announced.
  const placeholder = 'Recording 2026-12-17 09.30.00';
  const { title } = (await call(app, 'get_media', { id: mediaId })).value;
  assert.notEqual(title, placeholder);
  assert.ok(title.length > 0 && [...title].length <= 80 && !title.includes('\n'), JSON.stringify(title));
  assert.ok(!/^["'`]|["'`]$/.test(title) && title === title.trim(), JSON.stringify(title));
  const renamed = events.find((e) => e.event === 'title:autogen' && e.payload?.mediaId === mediaId);
  assert.deepEqual(renamed?.payload, { mediaId, oldTitle: placeholder, newTitle: title });

  // The cloud key: in the keyring, and in no byte of the database or its journal.
  const { stdout } = await run('secret-tool', ['lookup', 'application', 'quorvane', 'key', 'enrich_cloud_api_key']);
  assert.equal(stdout, CLOUD_KEY);
  const data = join(app.home, 'data', 'org.quorvane.quorvane');
  for (const name of await readdir(data)) {
    if (!name.startsWith('app.db')) continue;
    const bytes = await readFile(join(data, name));
    assert.equal(bytes.includes(CLOUD_KEY), false, `${name} holds the key`);
  }
});
