// The page as each window shows it: the route in the fragment picks the view, the page
// marks itself with the route and applies the theme.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { join } from 'node:path';
import { artifactsDir, launchBrowser, openPage, scaled, screenshotFacts, startApp } from './harness.mjs';

let app;
let browser;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (app) {
    const result = await app.stop();
    assert.equal(result.code, 0, `the app did not end cleanly on SIGTERM:\n${result.stderr}`);
    assert.match(result.stderr, /quitting on signal 15/);
  }
});

async function view(page) {
  const title = page.locator('main.qo-view > h1.qo-view-title');
  await title.waitFor();
  return page.evaluate(() => ({
    title: document.querySelector('.qo-view-title').textContent,
    viewClass: document.querySelector('main.qo-view').className,
    htmlRoute: document.documentElement.getAttribute('data-route'),
    bodyRoute: document.body.getAttribute('data-route'),
    theme: document.documentElement.getAttribute('data-theme'),
  }));
}

// An overlay window's view: the text of its element that tells what it shows.
async function overlayView(page, selector) {
  await page.locator(selector).first().waitFor();
  return page.evaluate((sel) => ({
    text: document.querySelector(sel).textContent,
    htmlRoute: document.documentElement.getAttribute('data-route'),
    bodyRoute: document.body.getAttribute('data-route'),
    theme: document.documentElement.getAttribute('data-theme'),
  }), selector);
}

// A few pages at a time: each holds an event stream, and the browser keeps at most six
// connections to one host.
describe('route fragments select the view', { timeout: scaled(120_000), concurrency: 3 }, () => {
  const label = 'Weekly sync — Ünïcode / 100% & more';
  const cases = [
    { fragment: '', route: 'library', title: 'library' },
    { fragment: 'library', route: 'library', title: 'library' },
    { fragment: 'no-such-view/7', route: 'library', title: 'library' },
    // The overlay views: what each shows for its route.
    { fragment: 'popover', route: 'popover', shows: ['.qo-popover .qo-sources', 'Full screenWindowAreaCamera onlyAudio only'] },
    { fragment: 'region-select/2', route: 'region-select', shows: ['.qo-region-hint', 'Drag to select an area\u00a0·\u00a0Esc to cancel'] },
    { fragment: 'region-select', route: 'region-select', shows: ['.qo-region-hint', 'Drag to select an area\u00a0·\u00a0Esc to cancel'] },
    { fragment: 'camera-bubble/rect', route: 'camera-bubble', shows: ['main.qo-bubble.qo-bubble-rect .qo-bubble-close', '✕'] },
    { fragment: 'camera-bubble/square', route: 'camera-bubble', shows: ['main.qo-bubble:not(.qo-bubble-rect) .qo-bubble-close', '✕'] },
    { fragment: 'record-frame/paused', route: 'record-frame', shows: ['main.qo-frame[data-mode="paused"]', ''] },
    { fragment: 'record-frame/recording', route: 'record-frame', shows: ['main.qo-frame[data-mode="recording"]', ''] },
    { fragment: 'record-frame/sideways', route: 'record-frame', shows: ['main.qo-frame[data-mode="selecting"]', ''] },
    { fragment: 'countdown/5', route: 'countdown', shows: ['[data-testid="countdown-number"]', '5'], theme: 'dark' },
    { fragment: 'countdown/0', route: 'countdown', shows: ['[data-testid="countdown-number"]', '3'], theme: 'dark' },
    { fragment: 'countdown', route: 'countdown', shows: ['[data-testid="countdown-number"]', '3'], theme: 'dark' },
    { fragment: 'notes', route: 'notes', shows: ['.qo-notes .qo-empty', 'no notes yet'] },
    { fragment: 'record-controls', route: 'record-controls', shows: ['.qo-controls button', 'Record'] },
    { fragment: 'record-confirm/restart', route: 'record-confirm', shows: ['.qo-confirm h1', 'Restart recording?'] },
    { fragment: 'record-confirm/other', route: 'record-confirm', shows: ['.qo-confirm h1', 'Discard recording?'] },
    { fragment: 'record-confirm', route: 'record-confirm', shows: ['.qo-confirm h1', 'Discard recording?'] },
    { fragment: `meeting-banner/${encodeURIComponent(label)}`, route: 'meeting-banner', shows: ['.qo-meeting-label', label] },
    { fragment: 'meeting-banner', route: 'meeting-banner', shows: ['.qo-meeting-label', 'Meeting detected'] },
    { fragment: 'meeting-banner/', route: 'meeting-banner', shows: ['.qo-meeting-label', 'Meeting detected'] },
    // A malformed escape is shown as written rather than losing the banner.
    { fragment: 'meeting-banner/50%25%ZZoff', route: 'meeting-banner', shows: ['.qo-meeting-label', '50%25%ZZoff'] },
  ];

  let context;
  before(async () => {
    // A light platform preference, so the countdown's dark theme is its own and not the default.
    context = await browser.newContext({ colorScheme: 'light' });
  });
  after(async () => {
    await context?.close();
  });

  for (const c of cases) {
    test(`#${c.fragment}`, async () => {
      const { page, problems, status } = await openPage(context, app, { route: c.fragment });
      try {
        assert.equal(status, 200);
        const shown = c.shows ? await overlayView(page, c.shows[0]) : await view(page);
        if (c.shows) {
          assert.equal(shown.text, c.shows[1]);
        } else {
          assert.equal(shown.title, c.title);
          assert.equal(shown.viewClass, `qo-view qo-view-${c.route}`);
        }
        assert.equal(shown.htmlRoute, c.route);
        assert.equal(shown.bodyRoute, c.route);
        assert.equal(shown.theme, c.theme ?? 'light');
        assert.deepEqual(problems, []);
      } finally {
        await page.close();
      }
    });
  }
});

describe('theme', { timeout: scaled(60_000), concurrency: 3 }, () => {
  // stored: the qo-theme value in local storage before the page loads (undefined: none).
  const cases = [
    { stored: 'light', platform: 'dark', fragment: 'countdown/5', theme: 'dark' },
    { stored: 'light', platform: 'light', fragment: '', theme: 'light' },
    { stored: 'dark', platform: 'light', fragment: '', theme: 'dark' },
    { stored: 'system', platform: 'dark', fragment: 'popover', theme: 'dark' },
    { stored: undefined, platform: 'dark', fragment: '', theme: 'dark' },
    { stored: undefined, platform: 'light', fragment: '', theme: 'light' },
    { stored: 'purple', platform: 'dark', fragment: '', theme: 'dark' },
  ];
  for (const c of cases) {
    test(`qo-theme ${c.stored ?? '(none)'}, platform ${c.platform}, #${c.fragment}`, async () => {
      const context = await browser.newContext({ colorScheme: c.platform });
      try {
        if (c.stored !== undefined) {
          await context.addInitScript((value) => localStorage.setItem('qo-theme', value), c.stored);
        }
        const { page, problems } = await openPage(context, app, { route: c.fragment });
        assert.equal((await overlayView(page, 'main')).theme, c.theme);
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test('a system choice follows the platform preference while the page is open', async () => {
    const context = await browser.newContext({ colorScheme: 'light' });
    try {
      const { page } = await openPage(context, app, { route: '' });
      assert.equal((await view(page)).theme, 'light');
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
    } finally {
      await context.close();
    }
  });
});

test('the library page renders with its document shell and styles', { timeout: scaled(60_000) }, async () => {
  const context = await browser.newContext({ viewport: { width: 1024, height: 640 }, colorScheme: 'light' });
  try {
    const { page, problems } = await openPage(context, app, { route: '' });
    await view(page);
    const shell = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      roots: document.querySelectorAll('#root').length,
      // The embedded style sheet loaded and holds rules.
      styled: [...document.styleSheets].some((sheet) => sheet.cssRules.length > 0),
    }));
    assert.deepEqual(shell, { title: 'quorvane', lang: 'en', roots: 1, styled: true });
    assert.deepEqual(problems, []);
    const picture = await page.screenshot({ path: join(await artifactsDir(), 'library.png'), fullPage: true });
    // The light theme's page, with its frame drawn: hiding the body's content changes the picture.
    const facts = await screenshotFacts(page, picture);
    assert.ok(facts.meanLuma > 0.6, `the light page reads dark: ${facts.meanLuma}`);
    await page.evaluate(() => { document.getElementById('root').style.visibility = 'hidden'; });
    const blank = await page.screenshot({ fullPage: true });
    assert.ok((await screenshotFacts(page, picture, blank)).changed > 0.005);
  } finally {
    await context.close();
  }
});
