// Adding a web link from the library window: the dialog probes the link, the job shows in the
// list above the library while it runs, and the item arrives with the transcript made from the
// site's captions. yt-dlp is the suite's fake (tests/url_intake/fake_ytdlp.py) installed as the
// managed copy; the video site's name resolves through a test-only preload.
import assert from 'node:assert/strict';
import { chmod, copyFile, mkdir, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, recordToasts, scaled, startApp, waitForToasts } from './harness.mjs';
import { call, skipOnboarding } from './library_helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const LINK = 'https://vimeo.com/424242';
const CAPTIONS = [
  'WEBVTT',
  '',
  '00:00.000 --> 00:02.000',
  'the marmalade committee',
  '',
  '00:02.000 --> 00:04.000',
  'the marmalade committee meets on tuesdays',
  '',
].join('\n');

let app;
let browser;

before(async () => {
  const resolver = process.env.QUORVANE_FAKE_RESOLVER;
  assert.ok(resolver, 'QUORVANE_FAKE_RESOLVER names the test preload (set by ctest)');
  app = await startApp(
    { LD_PRELOAD: resolver, QUORVANE_FAKE_PUBLIC_HOSTS: 'vimeo.com' },
    {
      prepare: async (home) => {
        const tools = join(home, 'data', 'org.quorvane.quorvane', 'tools');
        await mkdir(tools, { recursive: true });
        const fake = join(tools, 'yt-dlp');
        await copyFile(join(here, '..', 'url_intake', 'fake_ytdlp.py'), fake);
        await chmod(fake, 0o755);
        const scenario = {
          probe: { title: 'Marmalade minutes', duration: 4, uploader: 'Preserves Weekly', subtitles: { en: [] } },
          captions: { en: CAPTIONS },
          pause: { captions: 3 },
        };
        await writeFile(join(tools, 'scenario.json'), JSON.stringify(scenario));
      },
    },
  );
  await skipOnboarding(app);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
  }
});

describe('adding a link', { timeout: scaled(300_000) }, () => {
  test('shows the job while it runs and brings the item in with its caption transcript', async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
    try {
      const { page } = await openPage(context, app, { route: '' });
      await page.getByRole('button', { name: 'New' }).click();
      await page.getByRole('menuitem', { name: /Add from URL/ }).click();
      const dialog = page.getByRole('dialog', { name: 'Add from URL' });
      await dialog.getByRole('textbox', { name: 'Link' }).fill(LINK);
      await dialog.getByText('Marmalade minutes').waitFor();
      await dialog.getByText(/Preserves Weekly · 0:04 · captions available/).waitFor();
      await recordToasts(page);
      await dialog.getByRole('button', { name: 'Add' }).click();

      const job = page.locator('.qo-url-job', { hasText: LINK });
      await job.waitFor();
      await page.locator('.qo-url-job[data-state="running"]').waitFor();
      // The import answers once the job is done, which a loaded machine can take a while over.
      await waitForToasts(page, (toasts) => {
        const failed = toasts.find((t) => t.startsWith('Import failed'));
        if (failed) throw new Error(`the import failed: ${failed}`);
        return toasts.includes('Added to library');
      }, 'the "Added to library" toast', scaled(150_000));
      await job.waitFor({ state: 'detached' });

      const card = page.locator('.qo-card', { hasText: 'Marmalade minutes' });
      await card.waitFor();
      // The caption transcript is searchable from the library.
      await page.getByRole('searchbox', { name: 'Search the library' }).fill('tuesdays');
      await page.locator('.qo-card', { hasText: 'Marmalade minutes' }).waitFor();

      const jobs = await call(app, 'list_url_imports');
      assert.deepEqual(jobs, { ok: true, value: [] });
    } finally {
      await context.close();
    }
  });
});
