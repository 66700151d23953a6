// The clip page and the editor in headless Chromium against the headless app with the
// random-weight whisper model and the fake claude as the AI engine: a spoken video is imported
// and transcribed; its page shows the transcript, its two speakers (written as a diarization run
// writes them) and a speaker renamed through the page; Generate brings the TL;DR, chapters and
// tasks, a task is edited; a note is added; the editor cuts a span out, the draft is saved by itself,
// the render makes a shorter item and that item plays. Screenshots of both views in both themes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';
import { artifactsDir, launchBrowser, openLibraryWatchingEvents, openPage, recordToasts, scaled, startApp, waitFor,
  waitForToasts } from './harness.mjs';
import { assertVadRan, call, skipOnboarding, startAppWithFakeClaude } from './library_helpers.mjs';

const run = promisify(execFile);
const fixtures = process.env.QUORVANE_E2E_FIXTURES;
const fakeTool = process.env.QUORVANE_FAKE_CLI;
const bin = join(tmpdir(), `quorvane-e2e-clip-bin-${process.pid}`);

// What the fake claude answers to the enrichment.
const BRIEF = {
  title: 'Weekly sync',
  summary: 'The team agrees on the next steps.',
  chapters: [
    { start_ms: 0, title: 'Opening' },
    { start_ms: 3000, title: 'Next steps' },
  ],
  tasks: [{ text: 'Send the notes', start_ms: 1000 }],
};

let browser;
let app;
let mediaId;

async function reply(cmd, args = {}) {
  const answer = await call(app, cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value ?? null;
}

// What no view may show: a render failure or a command the build lacks.
async function assertNoInternalErrors(page) {
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, /hit an error|Command \S+ not found|task panicked/, text);
}

async function screenshots(page, name) {
  const dir = await artifactsDir();
  for (const theme of ['light', 'dark']) {
    await page.evaluate((t) => {
      localStorage.setItem('qo-theme', t);
      document.documentElement.setAttribute('data-theme', t);
    }, theme);
    await page.waitForTimeout(150);
    await assertNoInternalErrors(page);
    await page.screenshot({ path: join(dir, `${name}-${theme}.png`) });
  }
}

before(async () => {
  assert.ok(fixtures && fakeTool, 'QUORVANE_E2E_FIXTURES and QUORVANE_FAKE_CLI must be set');
  browser = await launchBrowser();
  app = await startAppWithFakeClaude({ fixtures, fakeTool, bin, brief: BRIEF });
  await reply('save_engine_config', {
    config: {
      engine: 'claude', claudeAuthMode: 'subscription', anthropicApiKey: '', cliPaths: { claude: '', codex: '', gemini: '' },
      cloudProvider: 'anthropic', cloudBaseUrl: '', cloudApiKey: '', cloudModel: '', autoSummarize: false,
    },
  });
  await skipOnboarding(app);

  // The speech fixture under a moving test picture, padded to 8 s.
  const dir = join(app.home, 'clips');
  await mkdir(dir, { recursive: true });
  const file = join(dir, 'Standup.mp4');
  await run('ffmpeg', ['-nostdin', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=15:duration=8',
    '-i', join(fixtures, 'speech_16k.wav'), '-af', 'apad', '-t', '8', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-movflags', '+faststart', file]);
  const imported = await reply('import_media', { paths: [file] });
  mediaId = (imported.imported?.[0] ?? imported[0] ?? imported).id;
  assert.ok(mediaId, JSON.stringify(imported));
  // The import queues the transcription.
  await waitFor(async () => {
    const t = await reply('get_transcript', { mediaId });
    return t !== null && JSON.parse(t.segmentsJson ?? '[]').length > 0;
  }, 'the transcript', scaled(240_000));
  assertVadRan(app, mediaId);
  // Two speakers taking turns, stored as the diarization stores them (its models are not here).
  const t = await reply('get_transcript', { mediaId });
  const segments = JSON.parse(t.segmentsJson).map((s, i) => ({ ...s, speaker: i % 2 }));
  if (segments.length === 1) segments.push({ startMs: segments[0].endMs, endMs: segments[0].endMs + 500, text: 'yes', speaker: 1 });
  const quote = (text) => `'${text.replaceAll("'", "''")}'`;
  await run('sqlite3', [join(app.home, 'data', 'org.quorvane.quorvane', 'app.db'),
    `UPDATE transcripts SET segments_json = ${quote(JSON.stringify(segments))} WHERE id = ${quote(t.id)}`]);
});

after(async () => {
  await browser?.close();
  await rm(bin, { recursive: true, force: true });
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
  }
});

async function openClip() {
  const opened = await openLibraryWatchingEvents(browser, app);
  await opened.page.locator(`.qo-card[data-id="${mediaId}"] .qo-card-thumb`).click();
  await opened.page.locator('.qo-clip-page').waitFor();
  return opened;
}

test('the clip page shows the transcript with speakers, renames one, and keeps a note', { timeout: scaled(180_000) }, async () => {
  const { context, page, problems } = await openClip();
  try {
    await page.locator('.qo-stage[data-stage="transcribed"][data-marker="done"]').waitFor();
    const speakers = page.locator('.qo-speaker-name');
    await speakers.first().waitFor();
    assert.deepEqual([...new Set(await speakers.allTextContents())].sort(), ['Speaker 1', 'Speaker 2']);
    assert.ok((await page.locator('.qo-segment').count()) >= 2);

    await speakers.first().click();
    await page.getByLabel('Speaker name').fill('Ada');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('.qo-speaker-name', { hasText: 'Ada' }).first().waitFor();
    const names = JSON.parse((await reply('get_transcript', { mediaId })).speakerNamesJson);
    assert.equal(names['0'], 'Ada');
    await page.locator('.qo-stage[data-stage="speakers"]', { hasText: 'Speakers · 1 named' }).waitFor();

    // A click on a line moves the player to it.
    const second = page.locator('.qo-segment').nth(1);
    await second.click();
    // The seek lands once the element has its metadata (the click gives it its source).
    await page.waitForFunction(() => document.querySelector('video.qo-player').currentTime > 0, null, { timeout: scaled(10_000) })
      .catch(async () => assert.fail(`the player is at ${await page.evaluate(() => document.querySelector('video.qo-player').currentTime)}`));

    // The brief, generated by the engine on request.
    await page.locator('.qo-brief').getByRole('button', { name: 'Generate' }).click();
    await page.getByText('The team agrees on the next steps.').waitFor({ timeout: scaled(60_000) });
    await page.locator('.qo-chapters', { hasText: 'Next steps' }).waitFor();
    for (const stage of ['summary', 'chapters', 'tasks']) {
      await page.locator(`.qo-stage[data-stage="${stage}"][data-marker="done"]`).waitFor();
    }
    await page.locator('.qo-chapters li', { hasText: 'Next steps' }).locator('.qo-chapter-time').click();
    await page.waitForFunction(() => Math.abs(document.querySelector('video.qo-player').currentTime - 3) < 0.5, null, { timeout: scaled(10_000) })
      .catch(async () => assert.fail(`the player is at ${await page.evaluate(() => document.querySelector('video.qo-player').currentTime)}`));
    const tasks = page.locator('section[aria-label="Tasks"]');
    await tasks.getByRole('button', { name: 'Edit the tasks' }).click();
    await tasks.getByLabel('Priority').selectOption('high');
    await tasks.getByRole('button', { name: 'Save' }).click();
    await tasks.locator('td', { hasText: 'high' }).waitFor();
    const [stored] = await reply('list_annotations', { mediaId, kind: 'tasks' });
    assert.equal(JSON.parse(stored.contentJson)[0].priority, 'high', stored.contentJson);

    await page.getByRole('tab', { name: 'Notes' }).click();
    await page.getByLabel('New note').fill('Follow up with Ada');
    await page.getByRole('button', { name: 'Add note' }).click();
    await page.locator('.qo-note-text', { hasText: 'Follow up with Ada' }).waitFor();
    const notes = await reply('list_notes', { mediaId });
    assert.equal(notes.length, 1);

    await page.getByRole('tab', { name: 'Transcript' }).click();
    await screenshots(page, 'clip-page');
    await page.getByRole('tab', { name: 'Share' }).click();
    await page.getByText('No DevTools capture on this recording').waitFor();
    assert.equal(await page.getByText('No TL;DR generated for this recording yet').count(), 0);
    await screenshots(page, 'clip-share-tab');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test('the editor cuts a span, saves the draft by itself, and the render plays shorter', { timeout: scaled(240_000) }, async () => {
  const { context, page, problems } = await openClip();
  try {
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    await page.locator('.qo-editor').waitFor();
    await page.waitForFunction(() => (document.querySelector('.qo-waveform path')?.getAttribute('d') ?? '') !== '', null,
      { timeout: scaled(60_000) });
    await page.waitForFunction(() => (document.querySelector('video.qo-editor-video')?.readyState ?? 0) >= 1);
    const seek = async (seconds) => {
      await page.evaluate(async (s) => {
        const v = document.querySelector('video.qo-editor-video');
        const seeked = new Promise((done) => v.addEventListener('seeked', done, { once: true }));
        v.currentTime = s;
        await seeked;
        // The view takes the playhead from the time updates.
        v.dispatchEvent(new Event('timeupdate'));
      }, seconds);
    };
    // Split at 2 s and at 5 s, then delete the section between.
    await page.locator('.qo-editor-kept').click();
    await seek(2);
    await page.keyboard.press('s');
    await seek(5);
    await page.keyboard.press('s');
    await seek(3.5);
    await page.getByRole('button', { name: 'Delete section' }).click();
    // Marked on the timeline (whose box may still be laid out on a loaded machine); the saved
    // draft below says which section it is.
    await page.locator('.qo-section.is-deleted').waitFor({ state: 'attached' });
    await page.locator('.qo-section-list [data-deleted="yes"]').waitFor();

    const draft = await waitFor(async () => {
      const edits = await reply('get_edits', { mediaId });
      return edits && edits.deleted.length === 1 ? edits : undefined;
    }, 'the saved draft', scaled(10_000));
    assert.equal(draft.cuts.length, 2, JSON.stringify(draft));
    assert.ok(Math.abs(draft.cuts[0] - 0.25) < 0.02 && Math.abs(draft.cuts[1] - 0.625) < 0.02, JSON.stringify(draft));
    await screenshots(page, 'editor');

    const before = new Set((await reply('list_media')).map((i) => i.id));
    await recordToasts(page);
    await page.getByRole('button', { name: 'Render', exact: true }).click();
    // The new item's own transcription may replace the toast at once.
    await waitForToasts(page, (toasts) => toasts.some((t) => t.startsWith('Rendered')), 'the "Rendered" toast',
      scaled(120_000));
    const made = (await reply('list_media')).find((i) => !before.has(i.id));
    assert.ok(made, 'the render made a new item');
    assert.equal(made.source, 'edit');
    assert.ok(made.durationMs > 4000 && made.durationMs < 6500, `rendered ${made.durationMs} ms of 8000 with 3000 cut`);

    // Back through the clip page to the library, and into the new item.
    await page.keyboard.press('Escape');
    await page.locator('.qo-clip-page').waitFor();
    await page.keyboard.press('Escape');
    await page.locator(`.qo-card[data-id="${made.id}"] .qo-card-thumb`).click();
    await page.locator(`.qo-clip-page[aria-label="${made.title}"]`).waitFor();
    // The player gets its source with the first press of play.
    await page.locator('.qo-player-start').waitFor({ timeout: scaled(20_000) });
    const played = await page.evaluate(async () => {
      const v = document.querySelector('video.qo-player');
      v.muted = true;
      const advanced = new Promise((done) => {
        v.addEventListener('timeupdate', () => v.currentTime > 0 && done(null));
        v.addEventListener('error', () => done(v.error?.message || `code ${v.error?.code}`), { once: true });
      });
      document.querySelector('.qo-player-start').click();
      return { failure: await advanced, duration: v.duration };
    });
    assert.equal(played.failure, null, JSON.stringify(played));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

// The log a DevTools capture left with the recording, written beside the running app as the
// finishing step does.
test('the DevTools tab lists the console and network log, filters it and copies a request as cURL', { timeout: scaled(120_000) }, async () => {
  const item = (await reply('list_media')).find((i) => i.id === mediaId);
  const { mediaRoot, dbPath } = await reply('connect_info');
  const request = {
    kind: 'network', offsetMs: 2500, method: 'POST', status: 503, url: 'https://api.example.com/v1/save?x=1',
    requestHeaders: { 'X-Note': "it's $(here)" }, responseHeaders: { 'content-type': 'application/json' },
  };
  const lines = [
    { kind: 'console', level: 'warn', offsetMs: 1200, text: 'slow frame' },
    { kind: 'console', level: 'error', offsetMs: 4000, text: 'save failed' },
    request,
  ].map((l) => `${JSON.stringify(l)}\n`).join('');
  await mkdir(join(mediaRoot, 'devtools'), { recursive: true });
  await writeFile(join(mediaRoot, 'devtools', `${item.sha256}.jsonl`), lines);
  await run('sqlite3', ['-cmd', '.timeout 5000', dbPath,
    `INSERT INTO devtools_captures (id, media_id, rel_path, counts_json, created_at, updated_at)
     VALUES ('dt-clip', '${mediaId}', 'devtools/${item.sha256}.jsonl', '{"accepted":3,"dropped":0,"truncated":0}',
     datetime('now'), datetime('now'));`]);

  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
  try {
    const { page, problems } = await openPage(context, app, { route: '' });
    await page.locator(`.qo-card[data-id="${mediaId}"] .qo-card-thumb`).click();
    await page.getByRole('tab', { name: 'DevTools' }).click();
    const rows = page.locator('.qo-devtools-row');
    await rows.first().waitFor();
    assert.deepEqual(await page.locator('.qo-devtools-text').allTextContents(), ['slow frame', 'save failed']);
    await page.getByLabel('Level').selectOption('error');
    await page.locator('.qo-devtools-text', { hasText: 'slow frame' }).waitFor({ state: 'detached' });
    assert.equal(await rows.count(), 1);
    await rows.first().click();
    // The player starts there once its metadata is in (its first play gives it its source).
    await page.waitForFunction(() => Math.abs(document.querySelector('video.qo-player').currentTime - 4) < 0.5, null, { timeout: scaled(10_000) })
      .catch(async () => assert.fail(`the player is at ${await page.evaluate(() => document.querySelector('video.qo-player').currentTime)}`));

    await page.getByRole('tab', { name: 'Network' }).click();
    await page.locator('.qo-devtools-status', { hasText: '503' }).waitFor();
    await page.getByLabel('Status').selectOption('2xx');
    await page.getByText('Nothing here.').waitFor();
    await page.getByLabel('Status').selectOption('5xx');
    await rows.first().click();
    await page.getByRole('button', { name: 'Copy cURL' }).click();
    await page.locator('.qo-toast', { hasText: 'cURL copied' }).waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, `curl 'https://api.example.com/v1/save?x=1' -X 'POST' -H 'X-Note: it'\\''s $(here)'`);
    // A shell hands curl exactly the captured texts.
    const { stdout } = await run('/bin/sh', ['-c', copied.replace(/^curl /, "printf '%s\\n' ")]);
    assert.deepEqual(stdout.split('\n').slice(0, -1), [request.url, '-X', 'POST', '-H', "X-Note: it's $(here)"]);
    await screenshots(page, 'clip-devtools-tab');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
