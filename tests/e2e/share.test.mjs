// What a received share link brings in is a stranger's text: its title, sharer name and
// transcript reach the library window as text, never as markup that could run in the page.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, scaled, startApp } from './harness.mjs';
import { skipOnboarding } from './library_helpers.mjs';

const run = promisify(execFile);

const HOSTILE_TITLE = '<img src=x onerror="window.__hostile=1">';
const HOSTILE_SHARER = '<b onmouseover="window.__hostile=2">Mallory</b>';
const HOSTILE_TRANSCRIPT = '<script>window.__hostile=3</script>hello';

let app;
let browser;

before(async () => {
  app = await startApp();
  await skipOnboarding(app);
  browser = await launchBrowser();
  // The row a received manifest becomes (the manifest's text taken as given), written beside
  // the running app as another process of the library would.
  const sha = 'a'.repeat(64);
  const quote = (text) => `'${text.replaceAll("'", "''")}'`;
  const db = join(app.home, 'data', 'org.quorvane.quorvane', 'app.db');
  await run('sqlite3', [
    db,
    `INSERT INTO media_items (id, sha256, rel_path, kind, mime, size_bytes, duration_ms, title, source, sharer_name,
       shared_from_url, r2_state, created_at, updated_at)
     VALUES ('0000000000aa', '${sha}', '${sha}.mp4', 'video', 'video/mp4', 0, 4000, ${quote(HOSTILE_TITLE)}, 'shared',
       ${quote(HOSTILE_SHARER)}, 'https://pub.example.net/${sha}.mp4', 'remote-only', datetime('now'), datetime('now'));
     INSERT INTO transcripts (id, media_id, text, model, created_at, updated_at)
     VALUES ('t-hostile', '0000000000aa', ${quote(HOSTILE_TRANSCRIPT)}, 'shared-manifest', datetime('now'), datetime('now'));`,
  ]);
});

after(async () => {
  await browser?.close();
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
  }
});

describe('a received share in the library', { timeout: scaled(90_000) }, () => {
  test("shows the manifest's title as text", async () => {
    const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
    try {
      const { page } = await openPage(context, app, { route: '' });
      await page.locator('.qo-card').first().waitFor();
      await page.getByText(HOSTILE_TITLE, { exact: false }).first().waitFor();
      assert.equal(await page.locator('img[src="x"]').count(), 0, 'no element came from the title');
      assert.equal(await page.locator('.qo-card b').count(), 0);
      await page.locator('.qo-card').first().hover();
      assert.equal(await page.evaluate(() => window.__hostile), undefined, 'nothing from the manifest ran');
    } finally {
      await context.close();
    }
  });
});
