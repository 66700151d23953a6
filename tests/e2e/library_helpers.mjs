// Helpers for the library window's end-to-end tests: direct calls to the bridge, and
// generated media files to import.
import { spawnSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';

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
    const run = spawnSync(
      'ffmpeg',
      [
        '-hide_banner', '-loglevel', 'error', '-y',
        '-f', 'lavfi', '-i', `testsrc2=size=320x180:rate=15:duration=1.5,hue=h=${(i * 37) % 360}`,
        '-f', 'lavfi', '-i', `sine=frequency=${300 + i * 20}:duration=1.5`,
        '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', path,
      ],
      { encoding: 'utf8' },
    );
    if (run.status !== 0) throw new Error(`ffmpeg failed for ${name}: ${run.stderr}`);
    paths.push(path);
  }
  return paths;
}
