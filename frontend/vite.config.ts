import { defineConfig } from 'vitest/config';
import { createLogger, type Plugin } from 'vite';
import preact from '@preact/preset-vite';

// Read without node's types, which the project leaves out.
const scaleSetting = Number(
  (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.QUORVANE_TEST_TIME_SCALE,
);
const timeScale = scaleSetting > 0 ? scaleSetting : 1;

// A warning in the build is a fault: a CSS rule left open swallows every selector after it, and
// the bundle still builds. Each warning is printed as usual, then the build fails.
const logger = createLogger();
const warnings: string[] = [];
const printWarning = logger.warn.bind(logger);
logger.warn = (msg, options) => {
  warnings.push(msg);
  printWarning(msg, options);
};
logger.warnOnce = logger.warn;
const failOnWarnings: Plugin = {
  name: 'quorvane-fail-on-warnings',
  apply: 'build',
  closeBundle() {
    if (warnings.length > 0) {
      throw new Error(`the front-end build printed ${warnings.length} warning(s); see above`);
    }
  },
};

export default defineConfig({
  plugins: [preact(), failOnWarnings],
  customLogger: logger,
  // The shell serves the build from the root of its asset scheme, and the test
  // bridge from the root of its loopback server: absolute /assets/ paths work in both.
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Files stay files: the shell serves each one under its own path.
    assetsInlineLimit: 0,
    rollupOptions: {
      onwarn(warning) {
        logger.warn(`rollup: ${warning.message}`);
      },
    },
  },
  test: {
    environment: 'jsdom',
    // A ceiling for a loaded machine, stretched like every test limit by QUORVANE_TEST_TIME_SCALE.
    testTimeout: 20_000 * timeScale,
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
    setupFiles: ['tests/support/frames.ts'],
  },
});
