// Helpers for the library window's end-to-end tests: direct calls to the bridge, and
// generated media files to import.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFile, mkdir, rm, writeFile } from 'node:fs/promises';
import { request } from 'node:http';
import { dirname, join } from 'node:path';
import { promisify } from 'node:util';
import { startApp } from './harness.mjs';

const run = promisify(execFile);

// Calls a command through the bridge as the page would; resolves with the reply object. Plain
// node:http on a connection of its own: fetch gives up on an answer after five minutes (a long
// import on a loaded machine) and may reuse a connection the server has just closed.
export function call(app, cmd, args = {}) {
  const body = JSON.stringify({ cmd, args });
  const headers = {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(body),
    'x-quorvane-key': app.key,
  };
  return new Promise((resolve, reject) => {
    const sent = request(`${app.base}/invoke`, { method: 'POST', headers, agent: false }, (response) => {
      let text = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => {
        text += chunk;
      });
      response.on('end', () => {
        try {
          resolve(JSON.parse(text));
        } catch {
          reject(new Error(`${cmd}: HTTP ${response.statusCode} ${text}`));
        }
      });
    });
    sent.on('error', reject);
    sent.end(body);
  });
}

export async function missingCommands(app, names) {
  const missing = [];
  for (const name of names) {
    const reply = await call(app, name, {});
    if (!reply.ok && reply.error === `Command ${name} not found`) missing.push(name);
  }
  return missing;
}

// A fresh home may ask for onboarding; these tests are about the library behind it.
export async function skipOnboarding(app) {
  await call(app, 'skip_onboarding');
}

// Short clips with distinct content (so no two import as the same item). ffmpeg encodes one;
// the others are stream copies of it, each with its own comment tag, which costs no encoding.
export async function makeClips(dir, names) {
  await mkdir(dir, { recursive: true });
  const ffmpeg = async (args, what) => {
    // Asynchronous, so the event loop keeps running.
    try {
      await run('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
    } catch (error) {
      throw new Error(`ffmpeg failed for ${what}: ${error.stderr ?? error.message}`);
    }
  };
  const encoded = join(dir, 'encoded once.mp4');
  await ffmpeg([
    '-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=15:duration=1.5',
    '-f', 'lavfi', '-i', 'sine=frequency=300:duration=1.5',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', encoded,
  ], 'the first clip');
  const paths = [];
  for (const name of names) {
    const path = join(dir, `${name}.mp4`);
    await ffmpeg(['-i', encoded, '-map', '0', '-c', 'copy', '-metadata', `comment=${name}`, path], name);
    paths.push(path);
  }
  await rm(encoded);
  return paths;
}

// A 20 s 1280x720 H.264 clip of more than 10 MB whose index (moov) follows its media data, as
// ffmpeg writes it by default: the player must fetch the file's end before it can play. The
// picture's hues turn with time, so a frame shows when it was taken.
export async function makeLongClip(path) {
  await mkdir(dirname(path), { recursive: true });
  try {
    await run('ffmpeg', [
      '-hide_banner', '-loglevel', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc2=size=1280x720:rate=30:duration=20,hue=H=2*PI*t/20',
      '-f', 'lavfi', '-i', 'sine=frequency=440:duration=20',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
      '-b:v', '5M', '-minrate', '5M', '-maxrate', '5M', '-bufsize', '5M', '-x264-params', 'nal-hrd=cbr',
      '-c:a', 'aac', '-shortest', path,
    ], { maxBuffer: 1 << 20 });
  } catch (error) {
    throw new Error(`ffmpeg failed for ${path}: ${error.stderr ?? error.message}`);
  }
}

// One frame of a file at `seconds`, scaled to width x height, as RGBA bytes.
export async function frameAt(path, seconds, width, height) {
  const { stdout } = await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-ss', String(seconds), '-i', path, '-frames:v', '1',
    '-vf', `scale=${width}:${height}`, '-f', 'rawvideo', '-pix_fmt', 'rgba', '-',
  ], { encoding: 'buffer', maxBuffer: 1 << 20 });
  return stdout;
}

// Mean absolute difference of the colour channels of two RGBA images of the same size.
export function pictureDistance(a, b) {
  let sum = 0;
  let count = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i += 4) {
    for (let c = 0; c < 3; c++) sum += Math.abs(a[i + c] - b[i + c]);
    count += 3;
  }
  return sum / count;
}

// The app with the fake claude tool first on its PATH (copied into `bin`), the tiny random
// whisper model, the VAD model in place, and `brief` as the fake's enrichment answer.
export async function startAppWithFakeClaude({ fixtures, fakeTool, bin, brief }) {
  await mkdir(bin, { recursive: true });
  await copyFile(fakeTool, join(bin, 'claude'));
  await run('chmod', ['+x', join(bin, 'claude')]);
  const app = await startApp({
    PATH: `${bin}:${process.env.PATH}`,
    SHELL: '/nonexistent/tcsh',
    QUORVANE_WHISPER_MODEL: join(fixtures, 'ggml-random-tiny.bin'),
    QUORVANE_VAD_MODEL: join(fixtures, 'ggml-silero-v5.bin'),
  });
  // The fake reads its reply from the app's home.
  const fake = join(app.home, 'fake-cli');
  await mkdir(fake, { recursive: true });
  await writeFile(join(fake, 'claude.stdout'), JSON.stringify({ structured_output: brief, total_cost_usd: 0.002 }));
  const models = join(app.home, 'data', 'org.quorvane.quorvane', 'models');
  await mkdir(models, { recursive: true });
  await copyFile(join(fixtures, 'ggml-silero-v5.bin'), join(models, 'ggml-silero-v5.1.2.bin'));
  return app;
}

// The item's transcription ran speech detection with the VAD model the user's download puts in
// place (not the unfiltered fallback): the app's log names its regions.
export function assertVadRan(app, mediaId) {
  const log = app.stderr();
  assert.doesNotMatch(log, /VAD model unavailable/);
  assert.match(log, new RegExp(`\\[vad\\] ${mediaId}: [1-9]\\d* speech region\\(s\\)`));
}
