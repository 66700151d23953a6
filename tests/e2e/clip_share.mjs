// Sharing from the clip page, in headless Chromium against the headless app and a fake share
// bucket on loopback: Share uploads the item through the Worker and shows the live link, Copy
// link puts it on the clipboard, Stop sharing (after its confirmation) takes the objects down.
// Runs inside a private keyring, where the Worker token is kept.
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { artifactsDir, launchBrowser, openPage, scaled, startApp, waitFor } from './harness.mjs';
import { call, makeClips, skipOnboarding } from './library_helpers.mjs';
import { PUBLIC_HOST, WORKER_HOST, startShareFake } from './share_fake.mjs';

const TOKEN = 'tok-e2e-clip-share';

let app;
let browser;
let bucket;
let certs;
let mediaId;

async function reply(cmd, args = {}) {
  const answer = await call(app, cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value ?? null;
}

before(async () => {
  assert.ok(process.env.QUORVANE_IN_PRIVATE_KEYRING === '1', 'run inside tests/support/with-keyring');
  assert.ok(process.env.QUORVANE_FAKE_RESOLVER, 'QUORVANE_FAKE_RESOLVER names the test preload (set by ctest)');
  certs = await mkdtemp(join(tmpdir(), 'quorvane-share-fake-'));
  bucket = await startShareFake(certs, TOKEN);
  app = await startApp({ ...bucket.env, LD_PRELOAD: process.env.QUORVANE_FAKE_RESOLVER });
  await skipOnboarding(app);
  await reply('save_settings', {
    settings: {
      r2Endpoint: '', r2Bucket: '', r2AccessKeyId: '', r2SecretAccessKey: '',
      r2PublicBaseUrl: `https://${PUBLIC_HOST}`, workerUrl: `https://${WORKER_HOST}`, workerToken: TOKEN, sharerName: 'Tester',
    },
  });
  const [path] = await makeClips(join(app.home, 'clips'), ['Design review']);
  const imported = await reply('import_media', { paths: [path] });
  mediaId = (imported.imported?.[0] ?? imported[0] ?? imported).id;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await bucket?.close();
  if (certs) await rm(certs, { recursive: true, force: true });
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
  }
});

test('share from the clip page, copy the link, stop sharing', { timeout: scaled(120_000) }, async () => {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.base });
  try {
    const { page, problems } = await openPage(context, app, { route: '' });
    await page.locator(`.qo-card[data-id="${mediaId}"] .qo-card-thumb`).click();
    await page.getByRole('tab', { name: 'Share' }).click();
    await page.getByText("This recording hasn't been transcribed yet").waitFor();
    await page.locator('.qo-share-tab').getByRole('button', { name: 'Share', exact: true }).click();
    await page.getByText('Ready to share. The link is live.').waitFor({ timeout: scaled(60_000) });
    await page.getByText('Kept until you stop sharing.').waitFor();

    const link = await page.getByLabel('Share link').inputValue();
    const [share] = await reply('list_shares');
    assert.equal(link, share.pageUrl);
    // The viewer page names the bucket's public host it reads the item from.
    assert.equal(new URL(link).searchParams.get('b'), PUBLIC_HOST, link);
    assert.ok(bucket.objects.size >= 2, `the media and its page are in the bucket (${[...bucket.objects.keys()]})`);

    await page.locator('.qo-share-tab').getByRole('button', { name: 'Copy link' }).click();
    await page.locator('.qo-toast', { hasText: 'Link copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);

    const dir = await artifactsDir();
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      await page.screenshot({ path: join(dir, `clip-shared-${theme}.png`) });
    }

    await page.locator('.qo-share-tab').getByRole('button', { name: 'Stop sharing' }).click();
    await page.getByRole('dialog').getByRole('button', { name: 'Stop sharing' }).click();
    await page.locator('.qo-toast', { hasText: 'Sharing stopped' }).waitFor();
    await page.locator('.qo-share-tab').getByRole('button', { name: 'Share', exact: true }).waitFor();
    await waitFor(async () => (await reply('list_shares')).length === 0, 'the share gone', scaled(20_000));
    assert.ok(bucket.requests.some((r) => r.method === 'DELETE' && r.host === WORKER_HOST), 'the bucket copy was deleted');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});
