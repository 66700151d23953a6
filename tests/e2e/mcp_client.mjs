// The official MCP client (the SDK's Streamable HTTP transport) against the running headless app:
// it connects, lists the catalogue exactly as app/mcp/tool_catalogue.json holds it, and calls the
// read-only tools against a library seeded through the endpoint itself, checking each reply's shape.
// Run by ctest as e2e_mcp (it needs no browser).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { startApp, waitFor } from './harness.mjs';
import { call } from './library_helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const catalogueFile = resolve(here, '..', '..', 'app', 'mcp', 'tool_catalogue.json');
const fixtures = process.env.QUORVANE_MEDIA_FIXTURE_DIR;

const MEDIA_ITEM_KEYS = [
  'createdAt', 'durationMs', 'height', 'id', 'kind', 'mediaMissing', 'mime', 'relPath', 'remotePlayback',
  'sha256', 'sharedFromUrl', 'sharerName', 'sizeBytes', 'source', 'speakerNamesJson', 'tagIds', 'thumbPath',
  'title', 'updatedAt', 'width',
];

const sortedKeys = (value) => Object.keys(value).sort();

// The length in ms of the one recorded segment a paused recording has in the app's working folder.
function segmentMs(home) {
  const folder = join(home, 'data', 'org.quorvane.quorvane', 'captures-pending');
  const segments = readdirSync(folder).filter((name) => name.endsWith('.mp4'));
  assert.equal(segments.length, 1, `segments: ${segments}`);
  const probe = spawnSync(
    'ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', join(folder, segments[0])],
    { encoding: 'utf8' },
  );
  const ms = Math.round(Number.parseFloat(probe.stdout) * 1000);
  assert.ok(ms > 0, `the paused segment's length: ${probe.stdout}${probe.stderr}`);
  return ms;
}

// The text of a tool result, parsed; the failure text as { error } when isError.
function outcome(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  const text = result.content[0].text;
  return result.isError ? { error: text } : { value: JSON.parse(text), text };
}

test('the SDK client lists the catalogue and calls the read-only tools', async (t) => {
  assert.ok(fixtures, 'QUORVANE_MEDIA_FIXTURE_DIR must name the generated media');
  const app = await startApp();
  t.after(() => app.stop());
  const url = await waitFor(() => app.mcpUrl(), 'the MCP endpoint');

  const client = new Client({ name: 'quorvane-e2e', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url));
  await client.connect(transport);
  t.after(() => client.close());
  assert.deepEqual(client.getServerVersion(), { name: 'quorvane', version: '0.3.1' });
  assert.match(client.getInstructions(), /^Control the running quorvane app: /);
  await client.ping();

  const { tools } = await client.listTools();
  const catalogue = JSON.parse(await readFile(catalogueFile, 'utf8'));
  assert.equal(tools.length, 42);
  assert.deepEqual(tools, catalogue);

  const call = async (name, args = {}) => outcome(await client.callTool({ name, arguments: args }));

  // Seed the library through the endpoint.
  const imported = await call('import_media', { paths: [join(fixtures, 'clip.mp4'), join(fixtures, 'tone.wav')] });
  assert.equal(imported.value.length, 2);
  const [clip, tone] = imported.value;
  for (const item of imported.value) assert.deepEqual(sortedKeys(item), MEDIA_ITEM_KEYS);
  assert.match(imported.text, /^\[\n  \{\n    "createdAt": /, 'indented, keys in byte order');
  const note = await call('add_note', { mediaId: clip.id, offsetMs: 500, text: 'look here' });
  assert.deepEqual(sortedKeys(note.value), ['createdAt', 'id', 'mediaId', 'offsetMs', 'source', 'text', 'updatedAt']);

  const info = (await call('store_info')).value;
  assert.deepEqual(sortedKeys(info), [
    'build_sha', 'checkout_path', 'db_path', 'device_id', 'mcp_url', 'media_count', 'media_root', 'sidecar_url',
  ]);
  assert.equal(info.media_count, 2);

  const listed = (await call('list_media')).value;
  assert.deepEqual(listed.map((item) => item.id).sort(), [clip.id, tone.id].sort());
  assert.equal((await call('get_media', { mediaId: `QO_CLIP_ID:${clip.id}@1000` })).value.id, clip.id);
  assert.equal((await call('get_media', { mediaId: 'no-such-item' })).value, null);
  assert.deepEqual((await call('list_trashed')).value, []);

  const notes = (await call('get_notes', { mediaId: clip.id })).value;
  assert.deepEqual(notes.map((n) => n.text), ['look here']);
  // The import handed both items to transcription; without a downloaded model the runs fail, so
  // the reply is a job status (a transcript, should one exist).
  const started = (await call('transcribe_media', { mediaId: tone.id, language: '   ' })).value;
  assert.deepEqual(Object.keys(started).filter((k) => ['alreadyRunning', 'attempt', 'mediaId', 'state'].includes(k)).sort(),
    ['alreadyRunning', 'attempt', 'mediaId', 'state']);
  assert.equal(started.mediaId, tone.id);
  const transcript = (await call('get_transcript', { mediaId: clip.id })).value;
  if (transcript !== null && 'status' in transcript) {
    assert.equal(transcript.mediaId, clip.id);
    assert.ok(['queued', 'running', 'done', 'failed'].includes(transcript.status), transcript.status);
    for (const key of Object.keys(transcript)) assert.ok(['attempt', 'error', 'mediaId', 'startedAt', 'status'].includes(key), key);
  }
  const hits = (await call('search_media', { query: 'clip' })).value;
  assert.ok(hits.length >= 1);
  for (const hit of hits) {
    assert.deepEqual(sortedKeys(hit), ['endMs', 'item', 'score', 'snippet', 'snippetMarked', 'source', 'startMs']);
  }
  assert.equal((await call('get_edits', { mediaId: clip.id })).value, null);

  const scenes = (await call('detect_scenes', { mediaId: clip.id })).value;
  assert.equal(scenes.mediaId, clip.id);
  assert.ok(Array.isArray(scenes.marks));
  const frames = (await call('get_scene_frames', { mediaId: clip.id, timestampsMs: [500] })).value;
  assert.ok(frames.some((frame) => frame.reason === 'cue' && frame.tMs === 500));
  for (const frame of frames) {
    assert.deepEqual(sortedKeys(frame), ['path', 'reason', 'tMs']);
    assert.ok(frame.path.startsWith('/'));
  }

  // Sources depend on the machine: a list of the record's shape, or a plain failure text.
  const shapes = {
    list_displays: ['displayId', 'height', 'primary', 'thumbnail', 'width', 'x', 'y'],
    list_windows: ['appName', 'bundleId', 'height', 'ownerPid', 'title', 'width', 'windowId'],
    list_cameras: ['builtIn', 'cameraId', 'continuity', 'name'],
  };
  for (const [name, keys] of Object.entries(shapes)) {
    const result = await call(name);
    if (result.error !== undefined) {
      assert.equal(typeof result.error, 'string');
      continue;
    }
    for (const entry of result.value) assert.deepEqual(sortedKeys(entry), keys, name);
  }

  // Tools answer plain values; an item without a DevTools log has none to read.
  const status = (await call('capture_status')).value;
  assert.equal(status.recording, false);
  assert.deepEqual(sortedKeys(status).filter((key) => key !== 'reason'), [
    'cameraPermitted', 'canPause', 'captureDevtools', 'elapsedMs', 'micPermitted', 'paused', 'permitted',
    'recording', 'starting', 'supported', 'target', 'windowsRecordable',
  ]);
  assert.deepEqual((await call('list_url_imports')).value, [], 'link import answers with its (empty) job list');
  for (const name of ['get_console_logs', 'get_network_requests']) {
    assert.equal((await call(name, { mediaId: clip.id })).value, null, `${name}: a clip without a DevTools log`);
  }
  assert.deepEqual(await call('get_media'), { error: 'missing required argument: mediaId (required: mediaId)' });
  assert.deepEqual(await call('nope'), { error: 'unknown tool: nope' });
});

test('an agent records the synthetic source: start, pause, resume and stop give one library item', async (t) => {
  const app = await startApp({ QUORVANE_CAPTURE_SOURCE: 'synthetic' });
  t.after(() => app.stop());
  const url = await waitFor(() => app.mcpUrl(), 'the MCP endpoint');
  const client = new Client({ name: 'quorvane-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  t.after(() => client.close());
  const call = async (name, args = {}) => outcome(await client.callTool({ name, arguments: args }));
  // Recorded time, not the wall clock's: on a busy machine the recorder runs behind.
  const recordingFor = async (ms) => {
    const from = (await call('capture_status')).value.elapsedMs ?? 0;
    await waitFor(async () => {
      const status = (await call('capture_status')).value;
      return status.recording && !status.paused && (status.elapsedMs ?? 0) >= from + ms;
    }, 'recorded time');
  };

  assert.equal((await call('capture_status')).value.supported, true);
  assert.deepEqual(await call('capture_stop'), { error: 'not recording' });
  assert.deepEqual(await call('capture_start', { mode: 'display', mic: false, systemAudio: false }), {
    value: { recording: true },
    text: '{\n  "recording": true\n}',
  });
  assert.ok((await call('capture_start', { mode: 'display' })).error, 'a second start is refused');
  await recordingFor(1000);
  assert.equal((await call('capture_pause')).value.paused, true);
  assert.equal((await call('capture_status')).value.paused, true);
  // The synthetic picture is generated as it is encoded: a starved recorder writes fewer seconds
  // than its clock counted (a quarter of them on a busy machine), so what the item must hold is
  // measured, not assumed: the first stretch as the pause left it, and then some.
  const firstMs = segmentMs(app.home);
  assert.equal((await call('capture_resume')).value.recording, true);
  await recordingFor(2000);

  const stopped = await call('capture_stop');
  assert.ok(stopped.value, `capture_stop failed: ${stopped.error}`);
  assert.deepEqual(sortedKeys(stopped.value), MEDIA_ITEM_KEYS);
  assert.equal(stopped.value.kind, 'video');
  // The second stretch has at least its first frame (42 ms): half of one is rounding's margin.
  assert.ok(stopped.value.durationMs > firstMs + 20, `duration ${stopped.value.durationMs}, first stretch ${firstMs} ms`);
  const listed = (await call('list_media')).value;
  assert.deepEqual(listed.map((item) => item.id), [stopped.value.id]);
  assert.equal((await call('capture_status')).value.recording, false);
});

test('an agent configured through connect_tool reaches the endpoint on the port it took', async (t) => {
  // QUORVANE_MCP_PORT=0 (the harness's default): the endpoint listens on whatever port was free.
  const app = await startApp();
  t.after(() => app.stop());
  const logged = await waitFor(() => app.mcpUrl(), 'the MCP endpoint');
  const connected = await call(app, 'connect_tool', { tool: 'cursor' });
  assert.equal(connected.ok, true, connected.error);
  assert.equal(connected.value, join(app.home, '.cursor', 'mcp.json'));
  const { url } = JSON.parse(await readFile(connected.value, 'utf8')).mcpServers.quorvane;
  assert.equal(url, logged);
  assert.notEqual(new URL(url).port, '4320');

  const client = new Client({ name: 'quorvane-e2e', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  t.after(() => client.close());
  await client.ping();
  const info = await client.callTool({ name: 'store_info', arguments: {} });
  assert.equal(JSON.parse(info.content[0].text).mcp_url, url, 'store_info names the same address');
});
