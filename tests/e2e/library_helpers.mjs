// Helpers for the library window's end-to-end tests: direct calls to the bridge, and
// generated media files to import.
import { execFile } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// Calls a command through the bridge as the page would; resolves with the reply object.
export async function call(app, cmd, args = {}) {
  const response = await fetch(`${app.base}/invoke`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-quorvane-key': app.key },
    body: JSON.stringify({ cmd, args }),
  });
  return response.json();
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

// Short clips with distinct content (so no two import as the same item), made by ffmpeg.
export async function makeClips(dir, names) {
  await mkdir(dir, { recursive: true });
  const paths = [];
  for (const [i, name] of names.entries()) {
    const path = join(dir, `${name}.mp4`);
    // Asynchronous, so the event loop keeps running: a loop blocked for longer than the server's
    // keep-alive would hand the next call a connection the server has already closed.
    try {
      await run('ffmpeg', [
        '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=15:duration=1.5,hue=h=${(i * 37) % 360}`,
        '-f', 'lavfi', '-i', `sine=frequency=${300 + i * 20}:duration=1.5`,
        '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path,
      ]);
    } catch (error) {
      throw new Error(`ffmpeg failed for ${name}: ${error.stderr ?? error.message}`);
    }
    paths.push(path);
  }
  return paths;
}
