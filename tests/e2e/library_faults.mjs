// The library's data under faults a real machine has, against the real app: a library move
// killed (SIGKILL) at each of its steps, to a folder on the same file system and on another
// (a tmpfs under /dev/shm), and a damaged app.db.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { existsSync, statSync } from 'node:fs';
import { execFile } from 'node:child_process';
import { mkdir, mkdtemp, open, readFile, readdir, rm } from 'node:fs/promises';
import { promisify } from 'node:util';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { scaled, startApp, waitFor } from './harness.mjs';
import { call, makeClips, skipOnboarding } from './library_helpers.mjs';

const run = promisify(execFile);

let clips;
let clipsDir;

before(async () => {
  clipsDir = await mkdtemp(join(tmpdir(), 'quorvane-fault-clips-'));
  clips = await makeClips(clipsDir, ['first', 'second', 'third']);
});

after(async () => {
  if (clipsDir) await rm(clipsDir, { recursive: true, force: true });
});

async function value(app, cmd, args = {}) {
  const answer = await call(app, cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer)}\n--- app stderr ---\n${app.stderr()}`);
  return answer.value;
}

// A command after which the app ends by itself (a move, a repair): its reply races the quit, so
// the bridge may answer that the app is quitting instead; what it did is checked on disk and at
// the next start. The reply's value when it came first, else null.
async function callThatQuits(app, cmd, args = {}) {
  const answer = await call(app, cmd, args);
  assert.ok(answer.ok === true || answer.error === 'the app is quitting', `${cmd}: ${JSON.stringify(answer)}\n--- app stderr ---\n${app.stderr()}`);
  return answer.ok ? answer.value : null;
}

async function mediaFiles(folder) {
  if (!existsSync(folder)) return [];
  return (await readdir(folder)).filter((name) => name.endsWith('.mp4')).sort();
}

const sameFileSystem = (home) => join(home, 'External Disk');
const otherFileSystem = async () => (existsSync('/dev/shm') ? mkdtemp('/dev/shm/quorvane-move-') : null);

describe('a library move killed at each step', () => {
  const steps = [
    { step: 'place:2', switched: false },
    { step: 'placed:2', switched: false },
    { step: 'switched', switched: true },
    { step: 'removed:1', switched: true },
  ];
  for (const where of ['same file system', 'another file system']) {
    for (const { step, switched } of steps) {
      test(`${where}, killed at ${step}: every item plays from one folder and a retry works`, async (t) => {
        let app = await startApp({ QUORVANE_TEST_HOLD_MOVE: step });
        const home = app.home;
        let target;
        try {
          target = where === 'same file system' ? sameFileSystem(home) : await otherFileSystem();
          if (!target) {
            t.skip('no /dev/shm here');
            return;
          }
          await rm(target, { recursive: true, force: true });
          await mkdir(target, { recursive: true });
          await skipOnboarding(app);
          await value(app, 'import_media', { paths: clips });
          const before = await value(app, 'list_media');
          assert.equal(before.length, 3);
          const oldRoot = (await value(app, 'store_info')).media_root;

          // The move holds at its step; the app is killed there, as by kill -9.
          const moving = call(app, 'set_media_root', { path: target }).catch(() => null);
          await waitFor(() => app.stderr().includes(`library move held at ${step}`) || undefined, `the move at ${step}`, scaled(60_000));
          const killed = await app.kill();
          assert.equal(killed.signal, 'SIGKILL');
          await moving;

          app = await startApp({}, { home });
          const root = (await value(app, 'store_info')).media_root;
          assert.equal(root, switched ? target : oldRoot, 'the library opened in the wrong folder');
          const other = switched ? oldRoot : target;
          const items = await value(app, 'list_media');
          assert.equal(items.length, 3);
          for (const item of items) {
            assert.equal(item.mediaMissing, false, `${item.relPath} is listed missing`);
            assert.equal(statSync(join(root, item.relPath)).size > 0, true);
          }
          assert.deepEqual(await mediaFiles(other), [], `files were left in ${other}`);
          const hidden = (await readdir(root)).filter((name) => name.startsWith('.quorvane-move-'));
          assert.deepEqual(hidden, [], 'a temporary copy was left');

          // The same move again (when it was undone) or back (when it finished) works.
          const again = switched ? oldRoot : target;
          await callThatQuits(app, 'set_media_root', { path: again });
          await app.kill();  // the app exits by itself after a move; this waits for it
          app = await startApp({}, { home });
          assert.equal((await value(app, 'store_info')).media_root, again);
          const after = await value(app, 'list_media');
          assert.equal(after.length, 3);
          for (const item of after) assert.equal(existsSync(join(again, item.relPath)), true);
        } finally {
          await app.stop();
          if (target && target.startsWith('/dev/shm/')) await rm(target, { recursive: true, force: true });
        }
      });
    }
  }
});

// 200 bytes flipped at the start of the first page of `table` (its header and cell pointers).
async function flipPageOf(db, table) {
  const { stdout } = await run('sqlite3', [
    db,
    `SELECT (SELECT page_size FROM pragma_page_size()), pageno FROM dbstat WHERE name = '${table}' ORDER BY pageno LIMIT 1`,
  ]);
  const [pageSize, page] = stdout.trim().split('|').map(Number);
  assert.ok(page > 1, `no page of ${table}: ${stdout}`);
  const file = await open(db, 'r+');
  const bytes = Buffer.alloc(200);
  await file.read(bytes, 0, 200, (page - 1) * pageSize);
  for (let i = 0; i < bytes.length; i++) bytes[i] ^= 0xff;
  await file.write(bytes, 0, 200, (page - 1) * pageSize);
  await file.close();
}

describe('a damaged library database', () => {
  // Found as the library opens (the tags it reads then) or only by the check after start (a
  // table nothing reads at start), the damage is told, writes stop, a copy is kept, and the repair
  // brings back every item whose pages survived; the library folder keeps every file.
  for (const { table, foundBy } of [
    { table: 'tags', foundBy: 'the opening' },
    { table: 'scene_marks', foundBy: 'the check after start' },
  ]) {
    test(`a flipped page in ${table}, found by ${foundBy}, is told, kept and repaired`, async () => {
      let app = await startApp();
      const home = app.home;
      try {
        await skipOnboarding(app);
        await value(app, 'import_media', { paths: clips });
        const root = (await value(app, 'store_info')).media_root;
        const db = (await value(app, 'store_info')).db_path;
        const files = await mediaFiles(root);
        assert.equal(files.length, 3);
        await app.kill();
        // The log is folded into the file first, as a clean quit would.
        await run('sqlite3', [db, 'PRAGMA wal_checkpoint(TRUNCATE)']);
        await flipPageOf(db, table);

        // The check starts at once here, not after its usual wait.
        app = await startApp({ QUORVANE_DATABASE_CHECK: 'now' }, { home });
        const notice = await waitFor(async () => {
          const answer = await value(app, 'database_notice');
          return answer.damaged ? answer : undefined;
        }, 'the damage notice', scaled(120_000));
        assert.match(notice.damaged, /The library database is damaged/);
        assert.ok(notice.copy && existsSync(notice.copy), `no kept copy: ${JSON.stringify(notice)}`);
        const asFound = await readFile(notice.copy);

        // Nothing more is written into the damaged file.
        const beforeWrite = await readFile(db);
        const refused = await call(app, 'create_tag', { name: 'after damage', color: '#6e9ec4' });
        assert.equal(refused.ok, false, 'a write went into the damaged database');
        assert.match(refused.error, /nothing more is written/);
        assert.deepEqual(await readFile(db), beforeWrite);

        const repaired = await callThatQuits(app, 'repair_database');
        if (repaired) assert.equal(repaired.items, 3);
        await app.kill();  // the app starts again by itself after a repair; this ends the first
        app = await startApp({}, { home });
        const items = await value(app, 'list_media');
        assert.equal(items.length, 3);
        const after = await value(app, 'database_notice');
        assert.equal(after.damaged, null);
        // The start that put the repair in place tells what it recovered, whatever became of
        // the repair's own reply.
        assert.deepEqual(after.repaired, { items: 3, unreadableParts: 1, copy: notice.copy });
        // Tags on the flipped page are lost with it; elsewhere they all come back.
        if (table !== 'tags') assert.ok((await value(app, 'list_tags')).length > 0);
        assert.deepEqual(await mediaFiles(root), files, 'the repair touched the library folder');
        assert.deepEqual(await readFile(notice.copy), asFound, 'the kept copy changed');
      } finally {
        await app.stop();
      }
    });
  }
});
