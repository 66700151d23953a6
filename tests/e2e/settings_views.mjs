// The settings tabs and the onboarding hub against the headless app in headless Chromium:
// every tab renders in both themes without an internal error, the speech model changes to a
// custom model added from a file, an AI tool found in the home folder is connected, a typed
// share secret is saved to the keyring and comes back only as its marker, and the onboarding
// runs the Backblaze B2 set-up in the dry run to its end. Screenshots land in the artifacts
// folder.
import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { artifactsDir, launchBrowser, openPage, scaled, startApp, waitFor } from './harness.mjs';
import { call, skipOnboarding } from './library_helpers.mjs';

const fixtures = process.env.QUORVANE_E2E_FIXTURES;

// Texts that mean a view shows the machinery instead of the feature.
const INTERNAL = /Command \S+ not found|panicked|missing field|unknown variant|invalid type|undefined|\[object Object\]|NaN/;

const TABS = ['general', 'sync', 'people', 'dictionary', 'ai', 'mcp'];

// An element each view shows once its commands have answered.
const TAB_LOADED = {
  general: '.qo-set-facts dd:text-matches("/")',
  sync: '.qo-set-status[data-route]:not(:text("Loading"))',
  people: 'text=No saved voices yet',
  dictionary: 'textarea[aria-label="Dictionary terms"]',
  ai: '.qo-set-body:not(:has(.qo-models[data-loaded="false"])):has(.qo-engine-options[data-detected="true"]) .qo-models[data-kind="ai"]',
  mcp: '.qo-snippet',
};
const STEP_LOADED = {
  permissions: '[data-grant="screen"][data-granted="true"]',
  // The installed AI tools are looked up too: a probe still running would hold up the app's exit.
  transcripts: '.qo-step:not(:has(.qo-models[data-loaded="false"])) .qo-step-body[data-detected="true"] .qo-models[data-kind="ai"]',
  devtools: '[data-present]',
};

let browser;

before(async () => {
  assert.ok(fixtures, 'QUORVANE_E2E_FIXTURES must be set');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

async function reply(app, cmd, args = {}) {
  const answer = await call(app, cmd, args);
  assert.ok(answer.ok, `${cmd}: ${answer.error}`);
  return answer.value ?? null;
}

async function setTheme(page, theme) {
  await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
}

// Both themes of what the page shows now, checked for internal texts.
async function shoot(page, name) {
  const dir = await artifactsDir();
  for (const theme of ['light', 'dark']) {
    await setTheme(page, theme);
    await page.screenshot({ path: join(dir, `${name}-${theme}.png`) });
  }
  const text = await page.locator('#root').innerText();
  assert.doesNotMatch(text, INTERNAL, `${name} shows an internal text`);
}

async function stopApp(app) {
  const result = await app.stop();
  assert.equal(result.code, 0, `the app did not end cleanly:\n${result.stderr}`);
}

describe('the settings tabs', { timeout: scaled(240_000) }, () => {
  let app;
  let context;
  let page;
  let problems;

  before(async () => {
    // A home where Cursor is installed but not connected.
    app = await startApp({}, { prepare: (home) => mkdir(join(home, '.cursor'), { recursive: true }) });
    await skipOnboarding(app);
    context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    ({ page, problems } = await openPage(context, app, { route: '' }));
    await page.locator('.qo-rail [data-nav="settings"]').click();
    await page.locator('.qo-set-tabs').waitFor();
  });

  after(async () => {
    await context?.close();
    if (app) await stopApp(app);
  });

  const openTab = async (tab) => {
    await page.locator(`.qo-set-tab[data-tab="${tab}"]`).click();
    await page.locator(`.qo-set-body[data-tab="${tab}"] .qo-set-section`).first().waitFor();
  };

  test('each tab renders in both themes', async () => {
    for (const tab of TABS) {
      await openTab(tab);
      // What each tab loads is shown before the picture.
      await page.locator(TAB_LOADED[tab]).first().waitFor();
      await shoot(page, `settings-${tab}`);
    }
    assert.deepEqual(problems, []);
  });

  test('a custom speech model added from a file becomes the one in use', async () => {
    await openTab('ai');
    const speech = page.locator('.qo-models[data-kind="whisper"]');
    await speech.getByRole('button', { name: 'Add a custom model…' }).click();
    await speech.getByLabel('Name').fill('Tiny test model');
    await speech.getByLabel(/Model file or URL/).fill(join(fixtures, 'ggml-random-tiny.bin'));
    await speech.getByRole('button', { name: 'Add model' }).click();
    const row = speech.locator('.qo-model', { hasText: 'Tiny test model' });
    await row.getByRole('button', { name: 'Use' }).click();
    await row.locator('.qo-chip', { hasText: 'In use' }).waitFor();
    const models = await reply(app, 'whisper_models_status');
    const active = models.filter((m) => m.active);
    assert.equal(active.length, 1);
    assert.equal(active[0].label, 'Tiny test model');
    assert.equal(active[0].custom, true);
  });

  test('an installed AI tool is connected from the MCP tab', async () => {
    await openTab('mcp');
    await page.getByLabel('Connect another tool').selectOption({ label: 'Cursor — installed' });
    await page.locator('[data-tool="cursor"]', { hasText: 'Connected. Restart the tool.' }).waitFor();
    const config = JSON.parse(await readFile(join(app.home, '.cursor', 'mcp.json'), 'utf8'));
    assert.match(config.mcpServers.quorvane.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
    const tools = await reply(app, 'list_tools');
    assert.equal(tools.find((t) => t.id === 'cursor').state, 'connected');
  });

  test('a typed share secret is kept in the keyring and shown only as set', async () => {
    await openTab('sync');
    await page.getByRole('button', { name: 'Show the storage settings' }).click();
    await page.getByLabel('Your name on shares').fill('Ada');
    await page.getByLabel('Worker URL').fill('https://worker.example.net');
    await page.getByLabel(/Worker token/).fill('tok-secret-123');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('.qo-toast', { hasText: 'Settings saved' }).waitFor();
    const settings = await reply(app, 'get_settings');
    assert.equal(settings.sharerName, 'Ada');
    assert.notEqual(settings.workerToken, 'tok-secret-123');
    assert.notEqual(settings.workerToken, '');
    // The form reads the settings back: the typed token is gone from its field, only its marker stays.
    await waitFor(async () => (await page.getByLabel(/Worker token/).inputValue()) === '', 'the token field to empty');
    assert.deepEqual(await page.locator('.qo-secret-mark').allInnerTexts(), ['not set', 'set']);
    assert.doesNotMatch(await page.content(), /tok-secret-123/);
  });
});

describe('the onboarding hub', { timeout: scaled(240_000) }, () => {
  let app;
  let context;
  let page;
  let problems;

  before(async () => {
    // The dry run: onboarding is always shown and the cloud set-up talks to mock accounts.
    app = await startApp({ QUORVANE_DRY_RUN: '1' });
    context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    ({ page, problems } = await openPage(context, app, { route: '' }));
    await page.locator('.qo-hub').waitFor();
  });

  after(async () => {
    await context?.close();
    if (app) await stopApp(app);
  });

  test('shows five rows and ticks the ones already satisfied', async () => {
    const rows = page.locator('.qo-hub-rows > li');
    assert.equal(await rows.count(), 5);
    // The screen may always be recorded here: the permissions row ticks itself.
    await page.locator('[data-row="permissions"][data-state="done"]').waitFor();
    assert.equal(await page.locator('.qo-hub-main').innerText(), 'Continue: First recording');
    await shoot(page, 'onboarding-hub');
    for (const step of ['permissions', 'transcripts', 'devtools']) {
      await page.locator(`[data-row="${step}"] .qo-hub-row`).click();
      await page.locator(STEP_LOADED[step]).first().waitFor();
      await shoot(page, `onboarding-${step}`);
      await page.getByRole('button', { name: '← All steps' }).click();
    }
    assert.deepEqual(problems, []);
  });

  test('runs the B2 set-up to its end with its progress', async () => {
    await page.locator('[data-row="sharing"] .qo-hub-row').click();
    await shoot(page, 'onboarding-sharing');
    const b2 = page.locator('[data-provider="b2"]');
    await b2.getByLabel('Key id').fill('0041234567890ab0000000001');
    await b2.getByLabel(/Application key/).fill('K004mockapplicationkey');
    await b2.getByRole('button', { name: 'Set up B2' }).click();
    await page.locator('.qo-steps [data-step="key"][data-status="done"]').waitFor();
    await page.locator('.qo-cloud[data-phase="finished"]').waitFor({ timeout: scaled(60_000) });
    assert.match(await page.locator('.qo-cloud').innerText(), /http:\/\/127\.0\.0\.1:\d+\/mcp/);
    await shoot(page, 'onboarding-sharing-done');
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('[data-row="sharing"][data-state="done"]').waitFor();
    assert.deepEqual(problems, []);
  });

  test('runs the Cloudflare set-up with its one mock account straight through', async () => {
    const progress = [];
    await page.exposeFunction('__noteStep', (step) => progress.push(step));
    await page.evaluate(() => {
      new MutationObserver(() => {
        for (const li of document.querySelectorAll('.qo-steps [data-status="done"]')) window.__noteStep(li.getAttribute('data-step'));
      }).observe(document.body, { subtree: true, attributes: true, childList: true });
    });
    await page.locator('[data-row="sharing"] .qo-hub-row').click();
    await page.getByRole('button', { name: 'Sign in with Cloudflare' }).click();
    await page.locator('.qo-cloud[data-phase="finished"]').waitFor({ timeout: scaled(60_000) });
    assert.match(await page.locator('.qo-cloud').innerText(), /https:\/\/pub-mock-/);
    assert.ok(progress.includes('space'), `the first step was shown done (${[...new Set(progress)]})`);
    await page.getByRole('button', { name: 'Done' }).click();
    await page.locator('.qo-hub').waitFor();
    assert.deepEqual(problems, []);
  });
});

describe('onboarding across a relaunch', { timeout: scaled(240_000) }, () => {
  test('quitting on the sharing step reopens it, although onboarding was dismissed before', async () => {
    let app = await startApp();
    const home = app.home;
    let context;
    try {
      await skipOnboarding(app);
      context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
      let { page } = await openPage(context, app, { route: '' });
      await page.locator('.qo-rail [data-nav="settings"]').click();
      await page.getByRole('button', { name: 'Restart onboarding' }).click();
      await page.locator('[data-row="sharing"] .qo-hub-row').click();
      await page.locator('.qo-step[data-step="sharing"]').waitFor();
      await waitFor(async () => {
        const state = await reply(app, 'onboarding_state');
        return state.checkpoint?.screen === 'sharing';
      }, 'the sharing checkpoint');
      await context.close();
      context = undefined;
      await app.kill();

      app = await startApp({}, { home });
      context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
      ({ page } = await openPage(context, app, { route: '' }));
      await page.locator('.qo-step[data-step="sharing"]').waitFor();
      await page.getByRole('button', { name: '← All steps' }).click();
      await page.getByRole('button', { name: 'Skip for now' }).click();
      await page.locator('.qo-rail').waitFor();
      await waitFor(async () => (await reply(app, 'onboarding_state')).checkpoint === null, 'the checkpoint to clear');
    } finally {
      await context?.close();
      await stopApp(app);
    }
  });
});
