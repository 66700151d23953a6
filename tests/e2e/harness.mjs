// Starts the headless app in a throw-away home, opens its page in headless Chromium
// through the app's loopback test bridge, and tears both down again.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtemp, mkdir, readFile, rm } from 'node:fs/promises';
import net from 'node:net';
import os, { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const repoRoot = resolve(here, '..', '..');

export const CHROMIUM = '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Time limits stretch from one place, as in the native tests' support code: QUORVANE_TEST_TIME_SCALE
// (a positive number, default 1) times how overloaded the machine is at start (the one-minute load
// average per processor this process may use, when above 1, capped at 10).
const timeScale = (() => {
  const value = Number(process.env.QUORVANE_TEST_TIME_SCALE);
  const given = Number.isFinite(value) && value > 0 ? value : 1;
  const load = os.loadavg()[0] / Math.max(os.availableParallelism(), 1);
  return given * Math.min(Math.max(load, 1), 10);
})();
export const scaled = (ms) => Math.round(ms * timeScale);

const START_TIMEOUT_MS = scaled(30_000);
const STOP_TIMEOUT_MS = scaled(15_000);
// Playwright's own limit for each wait and action.
const PAGE_TIMEOUT_MS = scaled(30_000);

export function appExecutable() {
  const path = process.env.QUORVANE_APP;
  if (!path) throw new Error('QUORVANE_APP must name the built quorvane executable');
  return path;
}

export async function artifactsDir() {
  const dir = process.env.QUORVANE_E2E_ARTIFACTS || join(tmpdir(), 'quorvane-e2e-artifacts');
  await mkdir(dir, { recursive: true });
  return dir;
}

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

// Polls `probe` until it returns something other than undefined/false, or fails with `what`.
export async function waitFor(probe, what, timeoutMs = scaled(10_000)) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

async function readBridgeFile(path) {
  try {
    return JSON.parse(await readFile(path, 'utf8'));
  } catch {
    return undefined; // not written yet
  }
}

// Runs `quorvane --headless` with the bridge on any free port, `extraEnv` added to its
// environment, in a fresh home or in `options.home` (one a killed app left), with
// `options.prepare(home)` run before it starts. Resolves once the app has written
// test-bridge.json, i.e. once start-up is done.
// A port nothing listens on right now, for a child that needs a fixed number up front.
function freePort() {
  return new Promise((resolvePort, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolvePort(port));
    });
  });
}

export async function startApp(extraEnv = {}, options = {}) {
  const home = options.home ?? (await mkdtemp(join(tmpdir(), 'quorvane-e2e-')));
  const bridgeFile = join(home, 'data', 'org.quorvane.quorvane', 'test-bridge.json');
  // A killed app leaves its bridge file behind; only the new app's may be read.
  await rm(bridgeFile, { force: true });
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    QUORVANE_TEST_BRIDGE: '0',
    // Never the fixed ports: tests run side by side, and a real app may hold them.
    QUORVANE_MCP_PORT: '0',
    QUORVANE_COMPANION_PORT: String(await freePort()),
    ...extraEnv,
  };
  if (options.prepare) await options.prepare(home);
  const child = spawn(appExecutable(), ['--headless'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((done) => {
    child.once('exit', (code, signal) => done({ code, signal }));
    child.once('error', (error) => done({ code: null, signal: null, error }));
  });
  let exit = null;
  // Should the test process end without stopping the app (a crash, a time-out), take it along.
  const killOnExit = () => {
    if (!exit) child.kill('SIGKILL');
  };
  process.once('exit', killOnExit);
  exited.then((result) => {
    exit = result;
    process.removeListener('exit', killOnExit);
  });

  const stop = async () => {
    if (!exit) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => {
        // What the app was still doing is the only clue to a slow quit: its threads' stacks.
        const stacks = spawnSync('gdb', ['-p', String(child.pid), '-batch', '-ex', 'thread apply all bt 16'], {
          encoding: 'utf8',
          timeout: 30_000,
        });
        stderr += `\n--- still running ${STOP_TIMEOUT_MS} ms after SIGTERM; its threads ---\n${stacks.stdout ?? stacks.error}`;
        child.kill('SIGKILL');
      }, STOP_TIMEOUT_MS);
      await exited;
      clearTimeout(timer);
    }
    await rm(home, { recursive: true, force: true });
    // With the reply check on (QUORVANE_CHECK_REPLIES=1, as the suites run), a reply that
    // differed from its command's declared shape fails the test that caused it, even where the
    // page took the refusal quietly.
    const drifted = stderr.match(/the reply of \S+ (differs from its declared shape|has no declared shape).*/);
    if (drifted) throw new Error(`${drifted[0]}\n--- app stderr ---\n${stderr}`);
    return { ...exit, stderr };
  };

  try {
    const bridge = await waitFor(
      async () => {
        if (exit) throw new Error(`the app exited during start-up (${JSON.stringify(exit)})`);
        return readBridgeFile(bridgeFile);
      },
      'test-bridge.json',
      START_TIMEOUT_MS,
    );
    const base = `http://127.0.0.1:${bridge.port}`;
    // The agent endpoint names its address when it is ready, which start-up has done by now.
    const mcpUrl = () => stderr.match(/MCP endpoint ready → (http:\/\/127\.0\.0\.1:\d+\/mcp)/)?.[1];
    // Ends the app as a crash would, keeping its home for the next start.
    const kill = async () => {
      if (!exit) child.kill('SIGKILL');
      await exited;
      return { ...exit, stderr };
    };
    return { port: bridge.port, key: bridge.key, base, home, bridgeFile, stop, kill, stderr: () => stderr, mcpUrl };
  } catch (error) {
    const result = await stop();
    throw new Error(`${error.message}\n--- app stderr ---\n${result.stderr}`);
  }
}

export function launchBrowser() {
  // Playwright gives every launch a fresh --user-data-dir of its own and removes it on close.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

export function pageUrl(app, { route = '', label = 'main', key = app.key } = {}) {
  const query = new URLSearchParams({ key, label }).toString();
  return `${app.base}/index.html?${query}#${route}`;
}

// Opens the page and records anything the page throws or logs as an error, so a test
// can insist the page loaded cleanly.
export async function openPage(context, app, options = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(PAGE_TIMEOUT_MS);
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const where = message.location().url ?? '';
    // The browser asks for a favicon the page never declares; the bridge rightly has none.
    if (where.endsWith('/favicon.ico')) return;
    problems.push(`console error: ${message.text()} (${where})`);
  });
  if (options.beforeLoad) await options.beforeLoad(page);
  const response = await page.goto(pageUrl(app, options));
  return { page, problems, status: response?.status() };
}

// Watches the page's own EventSource through the DevTools protocol: `opened` settles with
// the HTTP status once the bridge has answered the page's /events request (the stream is
// then registered), and `messages` collects every parsed message that stream receives.
// Call it before the page loads.
export async function watchEventStream(page) {
  const cdp = await page.context().newCDPSession(page);
  const messages = [];
  let markOpened;
  const opened = new Promise((done) => {
    markOpened = done;
  });
  // Only the first stream is the page's own; a script loaded later may open another.
  let streamId = null;
  cdp.on('Network.responseReceived', (event) => {
    if (streamId !== null || event.type !== 'EventSource') return;
    if (new URL(event.response.url).pathname !== '/events') return;
    streamId = event.requestId;
    markOpened(event.response.status);
  });
  cdp.on('Network.eventSourceMessageReceived', (event) => {
    if (event.requestId === streamId) messages.push(JSON.parse(event.data));
  });
  await cdp.send('Network.enable');
  return { messages, opened };
}

// A module of the front end's own TypeScript source, compiled as the build would: bundled with
// the modules it imports, their top-level names kept as written.
async function compileFrontendSource(relative) {
  const esbuild = createRequire(join(repoRoot, 'frontend', 'package.json'))('esbuild');
  const built = await esbuild.build({
    entryPoints: [join(repoRoot, 'frontend', 'src', relative)],
    bundle: true,
    format: 'esm',
    target: 'es2022',
    write: false,
  });
  return built.outputFiles[0].text;
}

// Loads a front-end module, with what it imports, into this node process.
export async function frontendModule(relative) {
  const code = await compileFrontendSource(relative);
  return import(`data:text/javascript;base64,${Buffer.from(code).toString('base64')}`);
}

let ipcModuleSource;

// The front end's own ipc module, compiled from its TypeScript source and loaded into a
// page: the page's bundle exposes nothing global, and this runs the same code on the same
// origin with the same query string. `window.__ipc` then holds invoke, emit and listen, and
// `window.__ipc.connected` settles when its event stream is open.
export async function loadIpcModule(page) {
  if (!ipcModuleSource) {
    const code = await compileFrontendSource('ipc.ts');
    ipcModuleSource = `${code}
const connected = new Promise((done, failed) => {
  if (eventSource.readyState === EventSource.OPEN) return done();
  eventSource.addEventListener('open', () => done(), { once: true });
  eventSource.addEventListener('error', () => failed('event stream refused'), { once: true });
});
connected.catch(() => {});
window.__ipc = { invoke, emit, listen, connected };
`;
  }
  await page.addScriptTag({ type: 'module', content: ipcModuleSource });
  await page.waitForFunction(() => window.__ipc !== undefined);
}

// Reads screenshots back in the page's own canvas: the mean luminance (0 black to 1 white) of
// `png`, and the share of pixels that differ from `other` (same size) by more than `tolerance`
// in any channel, so a test can tell what is on screen without a stored reference picture.
export async function screenshotFacts(page, png, other = null, tolerance = 24) {
  return page.evaluate(
    async ({ png, other, tolerance }) => {
      const pixels = async (base64) => {
        const image = new Image();
        image.src = `data:image/png;base64,${base64}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.width;
        canvas.height = image.height;
        const drawing = canvas.getContext('2d');
        drawing.drawImage(image, 0, 0);
        return drawing.getImageData(0, 0, image.width, image.height).data;
      };
      const a = await pixels(png);
      let luma = 0;
      for (let i = 0; i < a.length; i += 4) luma += (0.2126 * a[i] + 0.7152 * a[i + 1] + 0.0722 * a[i + 2]) / 255;
      const count = a.length / 4;
      let changed = null;
      if (other) {
        const b = await pixels(other);
        changed = 0;
        for (let i = 0; i < a.length; i += 4) {
          if (Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) > tolerance) {
            changed += 1;
          }
        }
        changed /= count;
      }
      return { meanLuma: luma / count, changed };
    },
    { png: png.toString('base64'), other: other?.toString('base64') ?? null, tolerance },
  );
}

// The library window in a new context, watching its event stream from before the page loads.
export async function openLibraryWatchingEvents(browser, app) {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  let stream;
  const opened = await openPage(context, app, {
    route: '',
    beforeLoad: async (page) => {
      stream = await watchEventStream(page);
    },
  });
  await opened.page.locator('.qo-rail').waitFor();
  if ((await stream.opened) !== 200) throw new Error(`the event stream answered ${await stream.opened}`);
  return { context, stream, ...opened };
}

// Records every toast the page shows from now on, however briefly: a later one replaces it, and
// a loaded machine can poll past one shown for two seconds.
export async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver(() => {
      for (const node of document.querySelectorAll('.qo-toast-text')) {
        if (!window.__toasts.includes(node.textContent)) window.__toasts.push(node.textContent);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

// Waits until `found` holds for the toasts recorded so far (it may throw to end the wait) and
// returns them; a failure lists them.
export async function waitForToasts(page, found, what, timeoutMs = scaled(10_000)) {
  const shown = () => page.evaluate(() => window.__toasts);
  return waitFor(async () => {
    const toasts = await shown();
    return found(toasts) ? toasts : undefined;
  }, what, timeoutMs).catch(async (error) => {
    throw new Error(`${error.message}: toasts ${JSON.stringify(await shown())}`);
  });
}
