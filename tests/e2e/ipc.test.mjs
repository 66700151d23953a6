// Commands and events between the page and the back end, over the headless app's bridge.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadIpcModule, openPage, scaled, startApp, waitFor, watchEventStream } from './harness.mjs';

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
  }
});

// Runs `body` with a fresh browser context, closed whatever happens.
async function withContext(body) {
  const context = await browser.newContext();
  try {
    return await body(context);
  } finally {
    await context.close();
  }
}

// A POST from the page itself, with the key the page read from its own URL unless `key`
// says otherwise (null: no key header at all).
function postFromPage(page, path, body, key) {
  return page.evaluate(
    async ({ path, body, key }) => {
      const headers = { 'content-type': 'application/json' };
      const sent = key === undefined ? new URLSearchParams(location.search).get('key') : key;
      if (sent !== null) headers['x-quorvane-key'] = sent;
      const response = await fetch(path, { method: 'POST', headers, body });
      return { status: response.status, reply: await response.json() };
    },
    { path, body, key },
  );
}

describe('invoke', { timeout: scaled(60_000) }, () => {
  test('the bridge answers the page with the reply shape of every outcome', async () => {
    const cases = [
      { body: { cmd: 'open_library', args: {} }, status: 200, reply: { ok: true, value: null } },
      { body: { cmd: 'show_main_window' }, status: 200, reply: { ok: true, value: null } },
      {
        body: { cmd: 'no_such_command', args: {} },
        status: 200,
        reply: { ok: false, error: 'Command no_such_command not found' },
      },
      {
        body: { args: {} },
        status: 400,
        reply: { ok: false, error: 'the body must be {"cmd": text, "args": object}' },
      },
      { body: { cmd: 'open_library' }, key: 'x'.repeat(20), status: 403, reply: { ok: false, error: 'invalid invoke key' } },
      { body: { cmd: 'open_library' }, key: '', status: 403, reply: { ok: false, error: 'invalid invoke key' } },
      { body: { cmd: 'open_library' }, key: null, status: 403, reply: { ok: false, error: 'invalid invoke key' } },
    ];
    await withContext(async (context) => {
      const { page } = await openPage(context, app);
      for (const c of cases) {
        const answer = await postFromPage(page, '/invoke', JSON.stringify(c.body), c.key);
        assert.deepEqual(answer, { status: c.status, reply: c.reply }, JSON.stringify(c));
      }
      // Not even a body that parses gets past a wrong key.
      const refused = await postFromPage(page, '/invoke', 'not json', 'wrong');
      assert.equal(refused.status, 403);
    });
  });

  // The arguments are one JSON object: a key given twice holds the value given last.
  test('a key repeated inside args takes its last value', async () => {
    const args = (first, last) => `{"cmd":"create_tag","args":{"name":${first},"color":"#6e9ec4","name":${last}}}`;
    await withContext(async (context) => {
      const { page } = await openPage(context, app);
      const created = await postFromPage(page, '/invoke', args('"First"', '"Repeated last"'));
      assert.equal(created.status, 200);
      assert.equal(created.reply.ok, true, JSON.stringify(created));
      assert.equal(created.reply.value.name, 'Repeated last');
      const refused = await postFromPage(page, '/invoke', args('"Fine"', '7'));
      assert.deepEqual(refused.reply, {
        ok: false,
        error: 'invalid args `name` for command `create_tag`: invalid type: integer `7`, expected a string',
      });
      const tags = await postFromPage(page, '/invoke', '{"cmd":"list_tags","args":{}}');
      const names = tags.reply.value.map((tag) => tag.name);
      assert.ok(names.includes('Repeated last'));
      assert.ok(!names.includes('First') && !names.includes('Fine'), names.join(', '));
    });
  });

  test("the page's invoke resolves with the result and rejects with the error text itself", async () => {
    await withContext(async (context) => {
      const { page, problems } = await openPage(context, app);
      await loadIpcModule(page);
      const outcomes = await page.evaluate(async () => {
        const settle = (promise) =>
          promise.then(
            (value) => ({ value }),
            (error) => ({ error, type: typeof error }),
          );
        return {
          openLibrary: await settle(window.__ipc.invoke('open_library')),
          showMain: await settle(window.__ipc.invoke('show_main_window', {})),
          unknown: await settle(window.__ipc.invoke('no_such_command', { id: 1 })),
        };
      });
      assert.deepEqual(outcomes, {
        openLibrary: { value: null },
        showMain: { value: null },
        // The page is told what the build answers, so an unknown name never reaches the back end.
        unknown: { error: 'Not available in this build', type: 'string' },
      });
      assert.deepEqual(problems, []);
    });
  });

  test('a page holding a wrong key is refused on every path', async () => {
    await withContext(async (context) => {
      const { page } = await openPage(context, app, {
        key: 'not-the-key-00000000',
        beforeLoad: async (p) => {
          p.stream = await watchEventStream(p);
        },
      });
      // The page's own event stream is turned away.
      assert.equal(await page.stream.opened, 403);
      await loadIpcModule(page);
      const outcomes = await page.evaluate(async () => {
        const settle = (promise) =>
          promise.then(
            (value) => ({ value }),
            (error) => ({ error, type: typeof error }),
          );
        return {
          invoke: await settle(window.__ipc.invoke('open_library')),
          emit: await settle(window.__ipc.emit('popover:visible', true)),
          stream: await settle(window.__ipc.connected),
        };
      });
      assert.deepEqual(outcomes, {
        invoke: { error: 'invalid invoke key', type: 'string' },
        emit: { error: 'invalid invoke key', type: 'string' },
        stream: { error: 'event stream refused', type: 'string' },
      });
    });
  });
});

describe('events', { timeout: scaled(60_000) }, () => {
  test("a window's emission reaches every window's event stream, the sender's included, in order", async () => {
    await withContext(async (context) => {
      const watch = async (p) => {
        p.stream = await watchEventStream(p);
      };
      const main = (await openPage(context, app, { route: '', label: 'main', beforeLoad: watch })).page;
      const popover = (await openPage(context, app, { route: 'popover', label: 'popover', beforeLoad: watch })).page;
      // An event emitted before a stream is registered is lost, so wait for both.
      assert.equal(await main.stream.opened, 200);
      assert.equal(await popover.stream.opened, 200);

      const region = { displayId: 1, region: { x: 0.25, y: 0, width: 0.5, height: 1 } };
      const emissions = [
        { body: { event: 'popover:visible', payload: true }, delivered: { event: 'popover:visible', payload: true } },
        { body: { event: 'bubble:summoned', payload: null }, delivered: { event: 'bubble:summoned', payload: null } },
        // No payload member at all travels as null.
        { body: { event: 'bubble:live' }, delivered: { event: 'bubble:live', payload: null } },
        // A name the event system refuses is dropped, not delivered.
        { body: { event: 'not a valid name!', payload: 1 }, delivered: null },
        // A page event no view acts on (the popover would start a recording of a selected area).
        {
          body: { event: 'confirm:result', payload: region },
          delivered: { event: 'confirm:result', payload: region },
        },
        {
          body: { event: 'rec:intent', payload: { intent: 'discard', note: 'Ünïcode ✓ "quoted"' } },
          delivered: { event: 'rec:intent', payload: { intent: 'discard', note: 'Ünïcode ✓ "quoted"' } },
        },
      ];
      for (const e of emissions) {
        const answer = await postFromPage(main, '/emit', JSON.stringify(e.body));
        if (e.delivered) assert.deepEqual(answer, { status: 200, reply: { ok: true, value: null } });
      }
      const expected = emissions.filter((x) => x.delivered).map((x) => x.delivered);
      for (const page of [main, popover]) {
        await waitFor(() => page.stream.messages.length >= expected.length, 'the emitted events');
        assert.deepEqual(page.stream.messages, expected);
      }
    });
  });

  test("the page's listen gets the payloads of another window's emit until it unsubscribes", async () => {
    await withContext(async (context) => {
      const open = async (route, label) => {
        const { page, problems } = await openPage(context, app, {
          route,
          label,
          beforeLoad: async (p) => {
            p.stream = await watchEventStream(p);
          },
        });
        await loadIpcModule(page);
        await page.evaluate(async () => {
          window.__got = [];
          window.__stop = window.__ipc.listen('bubble:dismissed', (payload) => window.__got.push(payload));
          await window.__ipc.connected;
        });
        return { page, problems };
      };
      const bubble = await open('camera-bubble', 'camera-bubble');
      const main = await open('', 'main');
      const got = (page) => page.evaluate(() => window.__got);

      await bubble.page.evaluate(() => window.__ipc.emit('bubble:dismissed'));
      await bubble.page.evaluate(() => window.__ipc.emit('bubble:dismissed', { corner: 'top-left', size: 180 }));
      const expected = [null, { corner: 'top-left', size: 180 }];
      for (const { page } of [main, bubble]) {
        await waitFor(async () => (await got(page)).length >= expected.length, 'the payloads');
        assert.deepEqual(await got(page), expected);
      }

      await main.page.evaluate(() => window.__stop());
      await bubble.page.evaluate(() => window.__ipc.emit('bubble:dismissed', 'last'));
      await waitFor(async () => (await got(bubble.page)).length === 3, 'the last payload at the sender');
      // The main page's stream has the event too, so its handler would have run by now.
      await waitFor(
        () => main.page.stream.messages.filter((m) => m.event === 'bubble:dismissed').length === 3,
        'the last event on the main page',
      );
      await waitFor(async () => (await main.page.evaluate(() => window.__got.length)) === 2, 'handlers to settle');
      assert.deepEqual(await got(main.page), expected);
      assert.deepEqual(main.problems, []);
      assert.deepEqual(bubble.problems, []);
    });
  });
});
