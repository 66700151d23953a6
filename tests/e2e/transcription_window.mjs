// Transcription as the library window shows it, in headless Chromium against the headless app
// with the random-weight whisper model: an imported spoken file shows "Transcribing…" on its
// card until the transcript is saved, then the toast and a search that finds its words; a
// recording made from the drawer (the synthetic voice-processing microphone speaks the same file)
// is transcribed once it is stopped, speech detection included.
import assert from 'node:assert/strict';
import { copyFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { launchBrowser, openLibraryWatchingEvents, recordToasts, scaled, startApp, waitFor, waitForToasts } from './harness.mjs';
import { assertVadRan, call, skipOnboarding } from './library_helpers.mjs';

const fixtures = process.env.QUORVANE_E2E_FIXTURES;

let browser;
let app;

async function reply(cmd, args = {}) {
  const answer = await call(app, cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value ?? null;
}

before(async () => {
  assert.ok(fixtures, 'QUORVANE_E2E_FIXTURES must be set');
  browser = await launchBrowser();
  app = await startApp({
    QUORVANE_CAPTURE_SOURCE: 'synthetic',
    QUORVANE_CAPTURE_WAV: join(fixtures, 'speech_16k.wav'),
    QUORVANE_WHISPER_MODEL: join(fixtures, 'ggml-random-tiny.bin'),
    QUORVANE_VAD_MODEL: join(fixtures, 'ggml-silero-v5.bin'),
  });
  const models = join(app.home, 'data', 'org.quorvane.quorvane', 'models');
  await mkdir(models, { recursive: true });
  await copyFile(join(fixtures, 'ggml-silero-v5.bin'), join(models, 'ggml-silero-v5.1.2.bin'));
  await skipOnboarding(app);
});

after(async () => {
  await browser?.close();
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
  }
});

const openLibrary = () => openLibraryWatchingEvents(browser, app);

const eventFor = (stream, name, id) => stream.messages.some((m) => m.event === name && m.payload?.mediaId === id);

test('an imported spoken file is shown transcribing, then its words are found', { timeout: scaled(300_000) }, async () => {
  const { context, page, stream, problems } = await openLibrary();
  try {
    const dir = join(app.home, 'clips');
    await mkdir(dir, { recursive: true });
    const file = join(dir, 'standup.wav');
    await copyFile(join(fixtures, 'speech_16k.wav'), file);
    const imported = await reply('import_media', { paths: [file] });
    const id = (imported.imported?.[0] ?? imported[0] ?? imported).id;
    assert.ok(id, JSON.stringify(imported));

    const card = page.locator(`.qo-card[data-id="${id}"]`);
    await card.getByText('Transcribing…').waitFor({ timeout: scaled(60_000) });
    await recordToasts(page);
    await waitFor(() => eventFor(stream, 'transcribe:done', id), 'transcribe:done', scaled(240_000));
    const done = stream.messages.find((m) => m.event === 'transcribe:done' && m.payload?.mediaId === id);
    assert.ok(done.payload.segments > 0, JSON.stringify(done.payload));
    assertVadRan(app, id);
    const toasts = await waitForToasts(page, (shown) => shown.some((t) => /^Transcript ready \(\d+ segments\)$/.test(t)),
      'the "Transcript ready" toast');
    assert.ok(toasts.includes(`Transcript ready (${done.payload.segments} segments)`), JSON.stringify(toasts));
    await card.getByText('Transcribing…').waitFor({ state: 'detached' });

    const transcript = await reply('get_transcript', { mediaId: id });
    const word = transcript.text.split(/\W+/).sort((a, b) => b.length - a.length)[0];
    assert.ok(word, `a word in ${JSON.stringify(transcript.text)}`);
    const hits = await reply('search_media', { query: word });
    assert.ok(JSON.stringify(hits).includes(id), `"${word}" finds the item`);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('a recording stopped after starting from the drawer is transcribed', { timeout: scaled(300_000) }, async () => {
  const { context, page, stream } = await openLibrary();
  try {
    const before = new Set((await reply('list_media')).map((item) => item.id));
    await page.getByRole('button', { name: 'New' }).click();
    await page.getByRole('menuitem', { name: /Screen recording/ }).click();
    const drawer = page.getByRole('region', { name: 'New recording' });
    // Headless, the voice-processing microphone speaks the fixture (the plain one and the system
    // audio are steady tones, which speech detection rightly hears as no speech); the user talks
    // into it without system audio.
    await reply('set_aec_mic', { on: true });
    const system = drawer.getByRole('switch', { name: 'System audio' });
    if (await system.isChecked()) await drawer.locator('label.qo-switch').filter({ hasText: 'System audio' }).click();
    assert.equal(await system.isChecked(), false);
    await drawer.getByRole('button', { name: 'Start recording' }).click();
    await page.locator('.qo-banner-live').filter({ hasText: 'Recording…' }).waitFor({ timeout: scaled(30_000) });
    await waitFor(async () => ((await reply('capture_status')).elapsedMs ?? 0) >= 4000, '4 s recorded', scaled(30_000));
    // The controls bar is a window of its own; its stop goes through the bridge as it would.
    await reply('capture_stop');

    const item = await waitFor(async () => (await reply('list_media')).find((i) => !before.has(i.id)), 'the item',
      scaled(60_000));
    await waitFor(() => eventFor(stream, 'transcribe:done', item.id), 'transcribe:done', scaled(240_000));
    const transcript = await reply('get_transcript', { mediaId: item.id });
    assert.ok(transcript, 'the recording has a transcript');
    assert.ok(JSON.parse(transcript.segmentsJson ?? transcript.segments_json ?? '[]').length > 0 ||
      (Array.isArray(transcript.segments) && transcript.segments.length > 0), JSON.stringify(transcript));
    // Transcribed while the recording was finished, under the recording's name.
    assert.match(app.stderr(), /\[vad\] Recording [^:\n]*: [1-9]\d* speech region\(s\)/);
  } finally {
    await context.close();
  }
});
