// CTest's entry point: runs `node --test` here, or reports a skip when the browser the
// tests drive is not installed.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// The same browser harness.mjs launches; this file must not need node_modules.
const CHROMIUM_PATH = '/usr/bin/chromium';
const SKIP_CODE = 77;

const here = dirname(fileURLToPath(import.meta.url));

if (!existsSync(CHROMIUM_PATH)) {
  console.log(`e2e_frontend skipped: ${CHROMIUM_PATH} is missing (scripts/setup installs chromium)`);
  process.exit(SKIP_CODE);
}
if (!existsSync(join(here, 'node_modules', 'playwright-core', 'package.json'))) {
  console.error('tests/e2e/node_modules is missing or incomplete: run scripts/setup');
  process.exit(1);
}
const run = spawnSync(process.execPath, ['--test'], { cwd: here, stdio: 'inherit' });
process.exit(run.status ?? 1);
