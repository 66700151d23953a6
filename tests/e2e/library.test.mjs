// The library window in headless Chromium against the headless app: its empty state, the
// frame's keys and navigation, theme switching, screenshots, and, where the back end has
// the commands, paging, search and the card menu on a generated library.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { join } from 'node:path';
import { execFile } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { promisify } from 'node:util';
import { artifactsDir, frontendModule, launchBrowser, openPage, scaled, screenshotFacts, startApp } from './harness.mjs';
import { call, frameAt, makeClips, makeLongClip, missingCommands, pictureDistance, skipOnboarding } from './library_helpers.mjs';

const run = promisify(execFile);

let app;
let browser;

before(async () => {
  app = await startApp();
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

async function openLibrary(options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1180, height: 760 },
    colorScheme: options.colorScheme ?? 'light',
  });
  if (options.theme) await context.addInitScript((value) => localStorage.setItem('qo-theme', value), options.theme);
  const opened = await openPage(context, app, { route: '' });
  await opened.page.locator('.qo-rail').waitFor();
  return { context, ...opened };
}

// Toasts from commands other helpers have not registered yet are expected; anything the
// page throws or logs as an error is not.
function assertClean(problems) {
  assert.deepEqual(problems, []);
}

describe('an empty library', { timeout: scaled(90_000) }, () => {
  test('renders its empty state, the rail and no load-more', async () => {
    const { context, page, problems } = await openLibrary();
    try {
      await page.getByRole('heading', { name: 'Your library is empty' }).waitFor();
      assert.equal(await page.locator('.qo-card').count(), 0);
      assert.equal(await page.getByRole('button', { name: /^Load more/ }).count(), 0);
      const rail = await page.locator('.qo-rail-item').allTextContents();
      assert.deepEqual(rail, ['Library', 'Shared', 'Trash', 'Settings']);
      assert.equal(await page.locator('.qo-rail-item[aria-current="page"]').textContent(), 'Library');
      // The type filter shows its counts, all zero.
      assert.equal(await page.getByRole('radio', { name: /^All/ }).getAttribute('aria-checked'), 'true');
      assert.equal(await page.locator('html').getAttribute('data-route'), 'library');
      assertClean(problems);
    } finally {
      await context.close();
    }
  });

  test('unbuilt features say so, and no view shows a raw "not found"', async () => {
    const unbuilt = await missingCommands(app, [
      'get_settings', 'capture_start', 'list_windows', 'import_from_url', 'get_capture_quality',
    ]);
    const { context, page, problems } = await openLibrary();
    const noRawErrors = async (where) => {
      const text = await page.locator('body').innerText();
      assert.doesNotMatch(text, /not found/i, `${where}: ${text}`);
    };
    try {
      await page.getByRole('heading', { name: 'Your library is empty' }).waitFor();
      await noRawErrors('the library');
      assert.equal(await page.locator('.qo-toast').count(), 0, 'a toast at start-up');

      await page.getByRole('button', { name: 'New' }).click();
      const addUrl = page.getByRole('menuitem', { name: /Add from URL/ });
      assert.equal(await addUrl.isDisabled(), unbuilt.includes('import_from_url'));
      await noRawErrors('the New menu');
      await page.getByRole('menuitem', { name: /Screen recording/ }).click();
      const drawer = page.getByRole('region', { name: 'New recording' });
      await drawer.waitFor();
      const start = drawer.getByRole('button', { name: 'Start recording' });
      assert.equal(await start.isDisabled(), unbuilt.includes('capture_start'));
      if (unbuilt.includes('capture_start')) await drawer.getByText('Not available in this build').waitFor();
      await drawer.getByRole('radio', { name: 'Window' }).click();
      if (unbuilt.includes('list_windows')) {
        assert.equal(await drawer.getByRole('combobox', { name: 'Window' }).isDisabled(), true);
        assert.doesNotMatch(await drawer.innerText(), /Loading windows/);
      }
      await drawer.getByRole('radio', { name: 'Audio' }).click();
      await noRawErrors('the recording drawer');

      await page.getByRole('button', { name: 'Preferences' }).click();
      await noRawErrors('the preferences menu');
      for (const nav of ['shared', 'trash', 'settings', 'library']) {
        await page.locator(`.qo-rail-item[data-nav="${nav}"]`).click();
        await page.locator(`.qo-rail-item[data-nav="${nav}"][aria-current="page"]`).waitFor();
        await noRawErrors(`the ${nav} view`);
      }
      assertClean(problems);
    } finally {
      await context.close();
    }
  });
});

describe('frame keys and navigation', { timeout: scaled(90_000) }, () => {
  test('?, Ctrl-K and Esc open and close the overlays in order', async () => {
    const { context, page, problems } = await openLibrary();
    try {
      const shortcuts = page.getByRole('dialog', { name: 'Keyboard shortcuts' });
      await page.keyboard.press('?');
      await shortcuts.waitFor();
      // No global shortcut is registered in a headless run, so none is offered.
      assert.doesNotMatch(await shortcuts.textContent(), /menu bar|Super|from anywhere/);
      // The palette opens above it; Esc closes the palette first, then the overlay.
      await page.keyboard.press('Control+k');
      const palette = page.getByRole('dialog', { name: 'Command palette' });
      await palette.waitFor();
      // Typing in the palette's field must not toggle the shortcuts.
      await page.keyboard.type('?');
      assert.equal(await shortcuts.count(), 1);
      await page.keyboard.press('Escape');
      await palette.waitFor({ state: 'detached' });
      assert.equal(await shortcuts.count(), 1);
      await page.keyboard.press('Escape');
      await shortcuts.waitFor({ state: 'detached' });
      // Typing "?" into the search field is text, not a shortcut.
      await page.getByRole('searchbox', { name: 'Search the library' }).fill('');
      await page.getByRole('searchbox', { name: 'Search the library' }).press('?');
      assert.equal(await shortcuts.count(), 0);
      assertClean(problems);
    } finally {
      await context.close();
    }
  });

  test('the rail and Ctrl-, switch between library, trash and settings', async () => {
    const { context, page, problems } = await openLibrary();
    try {
      await page.locator('.qo-rail-item[data-nav="trash"]').click();
      await page.getByRole('heading', { name: 'The trash is empty' }).waitFor();
      assert.equal(await page.locator('.qo-header-title').textContent(), 'Trash');
      await page.locator('.qo-rail-item[data-nav="shared"]').click();
      await page.getByRole('heading', { name: 'Nothing shared yet' }).waitFor();
      await page.locator('body').click({ position: { x: 600, y: 500 } });
      await page.keyboard.press('Control+,');
      const folder = page.locator('.qo-facts div', { hasText: 'Library folder' }).locator('dd');
      await page.waitForFunction(() => document.querySelector('.qo-facts dd')?.textContent !== '—');
      assert.match(await folder.textContent(), /Videos\/quorvane$/);
      assert.equal(await page.locator('.qo-rail-item[aria-current="page"]').textContent(), 'Settings');
      await page.locator('.qo-rail-item[data-nav="library"]').click();
      await page.getByRole('heading', { name: 'Your library is empty' }).waitFor();
      assertClean(problems);
    } finally {
      await context.close();
    }
  });

  test('keyboard focus is visible', async () => {
    const { context, page } = await openLibrary();
    try {
      await page.locator('body').click({ position: { x: 600, y: 500 } });
      await page.keyboard.press('Tab');
      const outline = await page.evaluate(() => {
        const el = document.activeElement;
        const style = el ? getComputedStyle(el) : null;
        return { tag: el?.tagName, style: style?.outlineStyle, width: style?.outlineWidth };
      });
      assert.equal(outline.tag, 'BUTTON');
      assert.equal(outline.style, 'solid');
      assert.equal(outline.width, '2px');
    } finally {
      await context.close();
    }
  });
});

describe('theme and text size', { timeout: scaled(90_000) }, () => {
  test('the preferences menu switches the theme and keeps it across a reload', async () => {
    const { context, page, problems } = await openLibrary({ colorScheme: 'light' });
    try {
      const theme = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      assert.equal(await theme(), 'light');
      await page.getByRole('button', { name: 'Preferences' }).click();
      await page.getByRole('radio', { name: 'Dark' }).click();
      assert.equal(await theme(), 'dark');
      assert.equal(await page.evaluate(() => localStorage.getItem('qo-theme')), 'dark');
      // A fixed choice no longer follows the platform.
      await page.emulateMedia({ colorScheme: 'light' });
      assert.equal(await theme(), 'dark');
      await page.getByRole('radio', { name: '125%' }).click();
      assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '1.25');
      await page.reload();
      await page.locator('.qo-rail').waitFor();
      assert.equal(await theme(), 'dark');
      assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '1.25');
      await page.getByRole('button', { name: 'Preferences' }).click();
      await page.getByRole('radio', { name: 'System' }).click();
      await page.emulateMedia({ colorScheme: 'dark' });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'light');
      assertClean(problems);
    } finally {
      await context.close();
    }
  });

  test('the bundled fonts load from the page itself', async () => {
    const { context, page } = await openLibrary();
    try {
      await page.getByRole('heading', { name: 'Your library is empty' }).waitFor();
      const loaded = await page.evaluate(async () => {
        await document.fonts.ready;
        return {
          grotesk: document.fonts.check('500 14px "Space Grotesk Variable"'),
          mono: document.fonts.check('400 12px "IBM Plex Mono"'),
          family: getComputedStyle(document.body).fontFamily,
        };
      });
      assert.equal(loaded.grotesk, true);
      assert.equal(loaded.mono, true);
      assert.match(loaded.family, /^"Space Grotesk Variable"/);
    } finally {
      await context.close();
    }
  });
});

describe('screenshots', { timeout: scaled(90_000) }, () => {
  for (const theme of ['light', 'dark']) {
    test(`the library in the ${theme} theme`, async () => {
      const { context, page } = await openLibrary({ theme, colorScheme: theme });
      try {
        await page.getByRole('heading', { name: 'Your library is empty' }).waitFor();
        await page.evaluate(() => document.fonts.ready);
        const dir = await artifactsDir();
        // The window's layout carries no border of its own (the recording frame's style is for
        // the frame overlay alone).
        const border = await page.evaluate(() => getComputedStyle(document.querySelector('.qo-rail').parentElement).borderTopStyle);
        assert.equal(border, 'none');
        const empty = await page.screenshot({ path: join(dir, `library-empty-${theme}.png`) });
        const facts = await screenshotFacts(page, empty);
        if (theme === 'light') assert.ok(facts.meanLuma > 0.6, `a light page reads dark: ${facts.meanLuma}`);
        else assert.ok(facts.meanLuma < 0.35, `a dark page reads light: ${facts.meanLuma}`);
        // The empty state's heading is drawn: hiding it changes the picture.
        // A handle, not a role locator: a hidden heading has no role to be found by.
        const heading = await page.getByRole('heading', { name: 'Your library is empty' }).elementHandle();
        await heading.evaluate((element) => { element.style.visibility = 'hidden'; });
        const withoutHeading = await page.screenshot();
        await heading.evaluate((element) => { element.style.visibility = ''; });
        assert.ok((await screenshotFacts(page, empty, withoutHeading)).changed > 0.001);

        await page.getByRole('button', { name: 'New' }).click();
        await page.getByRole('button', { name: 'Preferences' }).click();
        await page.keyboard.press('?');
        await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor();
        await page.evaluate(() => document.fonts.ready);
        const overlay = await page.screenshot({ path: join(dir, `library-shortcuts-${theme}.png`) });
        // The overlay covers a good part of the window.
        const covered = (await screenshotFacts(page, overlay, empty)).changed;
        assert.ok(covered > 0.01, `the shortcuts overlay changed only ${covered} of the window`);
        await page.keyboard.press('Escape');
        await page.getByRole('dialog', { name: 'Keyboard shortcuts' }).waitFor({ state: 'detached' });
        await page.getByRole('button', { name: 'New' }).click();
        await page.getByRole('menuitem', { name: /Screen recording/ }).click();
        const drawer = page.getByRole('region', { name: 'New recording' });
        await drawer.waitFor();
        await drawer.getByRole('button', { name: 'Start recording' }).hover();
        const drawerShot = await page.screenshot({ path: join(dir, `library-drawer-${theme}.png`) });
        // The drawer is drawn over the empty library.
        const drawn = (await screenshotFacts(page, drawerShot, empty)).changed;
        assert.ok(drawn > 0.01, `the recording drawer changed only ${drawn} of the window`);
      } finally {
        await context.close();
      }
    });
  }
});

// The seeding import probes and pictures 25 files: minutes on a loaded two-core machine.
describe('a generated library', { timeout: scaled(480_000) }, () => {
  const needed = ['import_media', 'list_media_page', 'media_count', 'search_media', 'rename_media', 'trash_media', 'restore_media'];
  let missing = [];
  let seeded = false;

  before(async () => {
    missing = await missingCommands(app, needed);
    if (missing.length > 0) return;
    const dir = join(app.home, 'clips');
    const names = Array.from({ length: 24 }, (_, i) => `Clip ${String(i + 1).padStart(2, '0')}`);
    names.push('Quarterly planning review');
    const paths = await makeClips(dir, names);
    const reply = await call(app, 'import_media', { paths });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    seeded = true;
  });

  const skipReason = () => (missing.length > 0 ? `the back end has no ${missing.join(', ')} yet` : false);

  test('lists 20, loads the rest with "Load more", and a search narrows it', async (t) => {
    if (skipReason()) return t.skip(skipReason());
    assert.ok(seeded);
    const { context, page, problems } = await openLibrary();
    try {
      await page.locator('.qo-card').first().waitFor();
      assert.equal(await page.locator('.qo-card').count(), 20);
      const more = page.getByRole('button', { name: 'Load more (5 left)' });
      await more.click();
      await page.waitForFunction(() => document.querySelectorAll('.qo-card').length === 25);
      assert.equal(await page.getByRole('button', { name: /^Load more/ }).count(), 0);
      await page.getByRole('searchbox', { name: 'Search the library' }).fill('quarterly');
      await page.waitForFunction(() => document.querySelectorAll('.qo-card').length === 1);
      assert.equal(await page.locator('.qo-card-title').textContent(), 'Quarterly planning review');
      await page.getByRole('searchbox', { name: 'Search the library' }).fill('');
      await page.waitForFunction(() => document.querySelectorAll('.qo-card').length === 25);
      const dir = await artifactsDir();
      // Thumbnails in view have arrived before the picture is taken.
      await page.waitForFunction(() => [...document.images]
        .filter((image) => image.getBoundingClientRect().top < window.innerHeight)
        .every((image) => image.complete));
      await page.screenshot({ path: join(dir, 'library-seeded-light.png') });
      // The same library in the dark theme, switched the way the preferences menu stores it.
      await page.evaluate(() => localStorage.setItem('qo-theme', 'dark'));
      await page.reload();
      await page.locator('.qo-card').first().waitFor();
      await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'dark');
      await page.waitForFunction(() => [...document.images]
        .filter((image) => image.getBoundingClientRect().top < window.innerHeight)
        .every((image) => image.complete));
      await page.screenshot({ path: join(dir, 'library-seeded-dark.png') });
      assertClean(problems);
    } finally {
      await context.close();
    }
  });

  // The front end's own cursor arguments against the real listing, in pages small enough that
  // page ends fall between clips imported in the same second.
  test('the front end pages through the real cursor without gaps or repeats', async (t) => {
    if (skipReason()) return t.skip(skipReason());
    const paging = await frontendModule('library/paging.ts');
    const all = await call(app, 'list_media');
    assert.equal(all.ok, true, JSON.stringify(all));
    let shown = [];
    for (;;) {
      const args = shown.length === 0 ? { limit: 3 } : paging.nextPageArgs(shown, 3);
      const page = await call(app, 'list_media_page', args);
      assert.equal(page.ok, true, JSON.stringify(page));
      if (page.value.length === 0) break;
      shown = paging.appendPage(shown, page.value);
    }
    assert.deepEqual(shown.map((item) => item.id), all.value.map((item) => item.id));
    assert.equal(new Set(shown.map((item) => item.id)).size, 25);
  });

  test('rename, trash and restore from the card menu', async (t) => {
    if (skipReason()) return t.skip(skipReason());
    const { context, page } = await openLibrary();
    try {
      const card = page.locator('.qo-card', { hasText: 'Quarterly planning review' });
      await card.waitFor();
      await card.getByRole('button', { name: /^More actions/ }).click();
      await page.getByRole('menuitem', { name: 'Rename' }).click();
      // While renaming, the card shows the title only as the field's value, not as its text.
      const field = page.locator('.qo-card').getByRole('textbox', { name: 'Title' });
      await field.fill('Budget review');
      await field.press('Enter');
      await page.locator('.qo-card-title', { hasText: 'Budget review' }).waitFor();
      assert.equal((await call(app, 'list_media')).value.some((i) => i.title === 'Budget review'), true);

      const renamed = page.locator('.qo-card', { hasText: 'Budget review' });
      await renamed.getByRole('button', { name: /^More actions/ }).click();
      await page.getByRole('menuitem', { name: 'Move to trash…' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Move to trash' }).click();
      await page.locator('.qo-toast', { hasText: 'Recording moved to trash' }).waitFor();
      await renamed.waitFor({ state: 'detached' });
      await page.locator('.qo-rail-item[data-nav="trash"] .qo-rail-count', { hasText: '1' }).waitFor();

      await page.locator('.qo-rail-item[data-nav="trash"]').click();
      const trashed = page.locator('.qo-card', { hasText: 'Budget review' });
      await trashed.getByRole('button', { name: /^More actions/ }).click();
      await page.getByRole('menuitem', { name: 'Restore' }).click();
      await page.locator('.qo-toast', { hasText: 'Recording restored' }).waitFor();
      await page.getByRole('heading', { name: 'The trash is empty' }).waitFor();
      await page.locator('.qo-rail-item[data-nav="library"]').click();
      await page.locator('.qo-card', { hasText: 'Budget review' }).waitFor();
    } finally {
      await context.close();
    }
  });

  // The log a DevTools capture left with a recording, written beside the running app as the
  // finishing step does; the card menu copies it into Downloads.
  test('the card menu exports the DevTools log into Downloads', async (t) => {
    if (skipReason()) return t.skip(skipReason());
    const { context, page } = await openLibrary();
    try {
      const title = (await page.locator('.qo-card-title').first().textContent()).trim();
      const item = (await call(app, 'list_media')).value.find((i) => i.title === title);
      const { mediaRoot, dbPath } = (await call(app, 'connect_info')).value;
      const line = '{"kind":"console","level":"warn","offsetMs":1200,"text":"slow"}\n';
      await mkdir(join(mediaRoot, 'devtools'), { recursive: true });
      await writeFile(join(mediaRoot, 'devtools', `${item.sha256}.jsonl`), line);
      await run('sqlite3', ['-cmd', '.timeout 5000', dbPath,
        `INSERT INTO devtools_captures (id, media_id, rel_path, counts_json, created_at, updated_at)
         VALUES ('dt-e2e', '${item.id}', 'devtools/${item.sha256}.jsonl', '{"accepted":1,"dropped":0,"truncated":0}',
         datetime('now'), datetime('now'));`]);
      await page.reload();
      const card = page.locator('.qo-card', { hasText: title }).first();
      await card.waitFor();
      await card.getByRole('button', { name: /^More actions/ }).click();
      await page.getByRole('menuitem', { name: 'Export DevTools log' }).click();
      const exported = join(app.home, 'Downloads', `${title}.devtools.jsonl`);
      await page.locator('.qo-toast', { hasText: `Exported to ${exported}` }).waitFor();
      assert.equal(await readFile(exported, 'utf8'), line);
    } finally {
      await context.close();
    }
  });

  test('a clip opens and plays through the media route', async (t) => {
    if (skipReason()) return t.skip(skipReason());
    const { context, page } = await openLibrary();
    try {
      await page.locator('.qo-card-thumb').first().click();
      const video = page.locator('video.qo-player');
      await video.waitFor();
      // The player gets its source with the first press of play.
      await page.locator('.qo-player-start').waitFor({ timeout: scaled(20_000) });
      const played = await page.evaluate(async () => {
        const v = document.querySelector('video.qo-player');
        v.muted = true;
        // Until the clock moves, however slowly the machine starts playing; a failure ends it too.
        const advanced = new Promise((done) => {
          const check = () => v.currentTime > 0 && done(null);
          v.addEventListener('timeupdate', check);
          v.addEventListener('error', () => done(v.error?.message || `code ${v.error?.code}`), { once: true });
        });
        document.querySelector('.qo-player-start').click();
        const failure = await advanced;
        return { failure, time: v.currentTime, src: v.currentSrc };
      });
      assert.equal(played.failure, null, JSON.stringify(played));
      assert.ok(played.time > 0, `the video did not advance (${JSON.stringify(played)})`);
      assert.match(played.src, /\/media\/.+\?key=/);
      await page.keyboard.press('Escape');
      await page.locator('.qo-grid').waitFor();
    } finally {
      await context.close();
    }
  });

  test('a long 720p clip with its index at the end plays to its end and seeks to 17 s', async (t) => {
    if (skipReason()) return t.skip(skipReason());
    const path = join(app.home, 'long', 'Long take.mp4');
    await makeLongClip(path);
    const bytes = await readFile(path);
    assert.ok(bytes.length > 10 * 1024 * 1024, `only ${bytes.length} bytes`);
    assert.ok(bytes.indexOf('moov') > bytes.indexOf('mdat'), 'the index is not at the end');
    const reply = await call(app, 'import_media', { paths: [path] });
    assert.equal(reply.ok, true, JSON.stringify(reply));

    const { context, page, problems } = await openLibrary();
    try {
      await page.getByRole('searchbox', { name: 'Search the library' }).fill('Long take');
      const card = page.locator('.qo-card', { hasText: 'Long take' });
      await card.waitFor();
      await card.locator('.qo-card-thumb').click();
      await page.locator('video.qo-player').waitFor();
      await page.locator('.qo-player-start').waitFor({ timeout: scaled(30_000) });
      // Faster than real time, but every byte still comes through the media route.
      const played = await page.evaluate(async () => {
        const v = document.querySelector('video.qo-player');
        v.muted = true;
        v.playbackRate = 4;
        const ended = new Promise((done) => v.addEventListener('ended', done, { once: true }));
        const failed = new Promise((done) => v.addEventListener('error', () => done(v.error?.message || `code ${v.error?.code}`), { once: true }));
        document.querySelector('.qo-player-start').click();
        const outcome = await Promise.race([ended.then(() => null), failed]);
        return { failure: outcome, time: v.currentTime, duration: v.duration };
      });
      assert.equal(played.failure, null, JSON.stringify(played));
      assert.ok(Math.abs(played.duration - 20) < 0.2, JSON.stringify(played));
      assert.ok(played.time >= played.duration - 0.1, JSON.stringify(played));

      const [width, height] = [32, 18];
      const shown = await page.evaluate(async ([w, h]) => {
        const v = document.querySelector('video.qo-player');
        const seeked = new Promise((done) => v.addEventListener('seeked', done, { once: true }));
        v.currentTime = 17;
        await seeked;
        const canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        const g = canvas.getContext('2d');
        g.drawImage(v, 0, 0, w, h);
        return { time: v.currentTime, pixels: Array.from(g.getImageData(0, 0, w, h).data) };
      }, [width, height]);
      assert.ok(Math.abs(shown.time - 17) < 0.05, `at ${shown.time}`);
      const at17 = pictureDistance(shown.pixels, await frameAt(path, 17, width, height));
      const at12 = pictureDistance(shown.pixels, await frameAt(path, 12, width, height));
      assert.ok(at17 < at12 / 2, `the frame shown is not the one at 17 s (distance ${at17}, to 12 s ${at12})`);
      assert.equal(await page.locator('.qo-playback-failed').count(), 0);
      assertClean(problems);
    } finally {
      await context.close();
    }
  });
});
