// Recording from the library window in headless Chromium, against the headless app recording
// its synthetic picture and tone: the drawer starts a screen recording, which pauses, resumes
// and stops into one library item of the recorded time; the popover starts one too; a
// cancelled one leaves nothing; one cut short by a killed app comes back at the next start. The controls bar is a window of its own
// that this build lacks, so pause, resume, stop and cancel go through the bridge as it would.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { execFile } from 'node:child_process';
import { readdir } from 'node:fs/promises';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { artifactsDir, launchBrowser, openLibraryWatchingEvents, openPage, scaled, startApp, waitFor } from './harness.mjs';
import { call, skipOnboarding } from './library_helpers.mjs';

const run = promisify(execFile);
const SYNTHETIC = { QUORVANE_CAPTURE_SOURCE: 'synthetic' };
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

function workingFolder(app) {
  return join(app.home, 'data', 'org.quorvane.quorvane', 'captures-pending');
}

async function workingFiles(app) {
  try {
    return await readdir(workingFolder(app));
  } catch {
    return [];
  }
}

async function reply(app, cmd, args = {}) {
  const answer = await call(app, cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value ?? null;
}

async function status(app) {
  const answer = await call(app, 'capture_status');
  assert.ok(answer.ok, `capture_status: ${answer.error}`);
  return answer.value;
}

// Waits until the live recording has at least `ms` of recorded time.
async function recordedAtLeast(app, ms) {
  await waitFor(async () => {
    const now = await status(app);
    return now.recording && (now.elapsedMs ?? 0) >= ms;
  }, `${ms} ms recorded`, scaled(30_000));
}

const openLibrary = (app) => openLibraryWatchingEvents(browser, app);

async function startFromDrawer(page) {
  await page.getByRole('button', { name: 'New' }).click();
  await page.getByRole('menuitem', { name: /Screen recording/ }).click();
  const drawer = page.getByRole('region', { name: 'New recording' });
  await drawer.getByRole('button', { name: 'Start recording' }).click();
  await page.locator('.qo-banner-live').filter({ hasText: 'Recording…' }).waitFor({ timeout: scaled(30_000) });
}

describe('recording from the drawer', { timeout: scaled(240_000) }, () => {
  let app;
  before(async () => {
    app = await startApp(SYNTHETIC);
    await skipOnboarding(app);
  });
  after(async () => {
    if (app) {
      const result = await app.stop();
      assert.equal(result.code, 0, `the app did not end cleanly (${result.signal}):\n${result.stderr}`);
    }
  });

  // Which parts went into the item, and that the pause did not, is told by its duration; the
  // synthetic full screen may fall behind real time on a loaded machine, so the exact check
  // records a small region, which keeps up.
  const recordPauseAndStop = async (start) => {
    await start();
    await recordedAtLeast(app, 1500);
    await reply(app, 'capture_pause');
    await sleep(3000); // paused time, which the item must not contain
    await reply(app, 'capture_resume');
    await recordedAtLeast(app, 3000);
    const askedAt = Date.now();
    const recorded = (await status(app)).elapsedMs;
    await reply(app, 'capture_stop');
    return { recorded, stopLag: Date.now() - askedAt };
  };
  // Each part counts from its first frame as the recorder reports it (every 0.5 s, looked at
  // every 0.25 s), so the file may run up to that much longer per part.
  const detectionLag = 2 * 750;

  test('the drawer starts a recording that pauses, resumes and stops into one item, and the working folder empties', async () => {
    const { context, page, stream, problems } = await openLibrary(app);
    try {
      const { recorded, stopLag } = await recordPauseAndStop(async () => {
        await startFromDrawer(page);
        assert.equal((await status(app)).paused, false);
      });
      await page.locator('.qo-card').first().waitFor({ timeout: scaled(60_000) });
      const list = await reply(app, 'list_media');
      assert.equal(list.length, 1);
      assert.equal(list[0].kind, 'video');
      assert.ok(list[0].durationMs > 0 && list[0].durationMs <= recorded + stopLag + detectionLag,
        `duration ${list[0].durationMs} ms for ${recorded} ms recorded`);
      await waitFor(() => stream.messages.some((m) => m.event === 'library:changed' && m.payload?.reason === 'capture'),
        'library:changed with reason capture');
      await waitFor(async () => (await workingFiles(app)).length === 0 || undefined, 'an empty working folder');
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      for (const item of await reply(app, 'list_media')) await reply(app, 'trash_media', { id: item.id });
    }
  });

  test('the item holds the recorded time of both parts without the pause', async () => {
    const region = { x: 0, y: 0, width: 0.25, height: 0.25 };
    const { recorded, stopLag } = await recordPauseAndStop(() =>
      reply(app, 'capture_start', { mode: 'display', region, mic: true, systemAudio: true }));
    const item = await waitFor(async () => (await reply(app, 'list_media'))[0], 'the item', scaled(60_000));
    assert.ok(item.durationMs >= recorded - 500 && item.durationMs <= recorded + stopLag + detectionLag,
      `duration ${item.durationMs} ms for ${recorded} ms recorded (stop took ${stopLag} ms)`);
    await waitFor(async () => (await workingFiles(app)).length === 0 || undefined, 'an empty working folder');
  });

  // The tray's menu and the record shortcut open the popover window; here its page runs in
  // Chromium and is shown the way they show it.
  test('the popover starts a full-screen recording that stops into an item', async () => {
    const context = await browser.newContext({ viewport: { width: 336, height: 600 } });
    try {
      const { page, problems } = await openPage(context, app, { route: 'popover', label: 'popover' });
      await page.locator('.qo-popover .qo-sources').waitFor();
      const count = (await reply(app, 'list_media')).length;
      await reply(app, 'show_companion');
      await page.getByRole('radio', { name: 'Full screen' }).click();
      await page.getByRole('button', { name: 'Start recording' }).click();
      await recordedAtLeast(app, 1000);
      assert.equal((await status(app)).recording, true);
      await reply(app, 'capture_stop');
      await waitFor(async () => (await reply(app, 'list_media')).length === count + 1 || undefined, 'the new item',
        scaled(60_000));
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      for (const item of await reply(app, 'list_media')) await reply(app, 'trash_media', { id: item.id });
    }
  });

  // A tiling desktop gives the window its tile, as narrow as 360 px: the header and its search
  // fit, the banner still shows how long the recording has run, and each of its controls lies
  // inside the window and stops it.
  test('the header, and the recording banner with its time and every control, fit a narrow window', async () => {
    for (const width of [360, 640]) {
      const context = await browser.newContext({ viewport: { width, height: 640 } });
      try {
        const { page, problems } = await openPage(context, app, { route: '' });
        await page.locator('.qo-rail').waitFor();
        // The header fits as well: every part of it inside the window, the search still wide
        // enough to type in.
        const header = await page.evaluate(() =>
          [...document.querySelectorAll('.qo-header, .qo-header *')].map((e) => {
            const r = e.getBoundingClientRect();
            return { name: e.getAttribute('class') || e.tagName, left: r.left, right: r.right, width: r.width };
          }),
        );
        for (const part of header) {
          assert.ok(part.left >= 0 && part.right <= width, `${JSON.stringify(part)} in ${width} px`);
        }
        const search = await page.getByRole('searchbox', { name: 'Search the library' }).boundingBox();
        assert.ok(search && search.width >= 160, `the search box is ${JSON.stringify(search)} in ${width} px`);
        for (const theme of ['light', 'dark']) {
          await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
          await page.screenshot({ path: join(await artifactsDir(), `library-${width}px-${theme}.png`) });
        }
        const region = { x: 0, y: 0, width: 0.25, height: 0.25 };
        await reply(app, 'capture_start', { mode: 'display', region, mic: false, systemAudio: false });
        const banner = page.locator('.qo-banner-live');
        await banner.filter({ hasText: /Recording… \d+:\d\d/ }).waitFor({ timeout: scaled(30_000) });
        for (const name of ['Pause', 'Stop', 'Discard', 'Controls']) {
          const box = await banner.getByRole('button', { name }).boundingBox();
          assert.ok(box && box.x >= 0 && box.x + box.width <= width, `${name} at ${JSON.stringify(box)} in ${width} px`);
        }
        const count = (await reply(app, 'list_media')).length;
        await banner.getByRole('button', { name: 'Stop' }).click();
        await waitFor(async () => (await reply(app, 'list_media')).length === count + 1 || undefined, 'the new item',
          scaled(60_000));
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
        for (const item of await reply(app, 'list_media')) await reply(app, 'trash_media', { id: item.id });
      }
    }
  });

  test('a cancelled recording leaves no item and no file', async () => {
    const { context, page, problems } = await openLibrary(app);
    try {
      const count = (await reply(app, 'list_media')).length;
      await startFromDrawer(page);
      await recordedAtLeast(app, 1000);
      await reply(app, 'capture_cancel');
      await page.locator('.qo-banner-live').waitFor({ state: 'detached' });
      assert.equal((await status(app)).recording, false);
      assert.equal((await reply(app, 'list_media')).length, count);
      assert.deepEqual(await workingFiles(app), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

test('a recording cut short by a killed app is in the library after the next start', { timeout: scaled(240_000) }, async () => {
  const first = await startApp(SYNTHETIC);
  let second;
  try {
    await skipOnboarding(first);
    const region = { x: 0, y: 0, width: 0.25, height: 0.25 };
    await reply(first, 'capture_start', { mode: 'display', region, mic: false, systemAudio: false });
    // Fragments reach the file at each key frame (every 2 s): a crash keeps what was flushed.
    await recordedAtLeast(first, 5000);
    await first.kill();
    // The recorder dies with the app: nothing goes on writing into its home.
    await waitFor(async () => {
      const left = await run('pgrep', ['-f', first.home]).then(({ stdout }) => stdout.trim(), () => '');
      return left === '' || undefined;
    }, 'no recorder left', scaled(15_000));
    assert.notDeepEqual(await workingFiles(first), [], 'the killed recording left its files');

    second = await startApp(SYNTHETIC, { home: first.home });
    const items = await waitFor(async () => {
      const list = await reply(second, 'list_media');
      return list.length > 0 ? list : undefined;
    }, 'the recovered item', scaled(60_000)).catch((error) => {
      throw new Error(`${error.message}\n--- app stderr ---\n${second.stderr()}`);
    });
    assert.equal(items.length, 1);
    assert.ok(items[0].durationMs > 0);
  } finally {
    if (second) await second.stop();
    else await first.stop();
  }
});
