import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

// Read without node's types, which the project leaves out.
const scaleSetting = Number(
  (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.QUORVANE_TEST_TIME_SCALE,
);
const timeScale = scaleSetting > 0 ? scaleSetting : 1;

export default defineConfig({
  plugins: [preact()],
  // The shell serves the build from the root of its asset scheme, and the test
  // bridge from the root of its loopback server: absolute /assets/ paths work in both.
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Files stay files: the shell serves each one under its own path.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    // A ceiling for a loaded machine, stretched like every test limit by QUORVANE_TEST_TIME_SCALE.
    testTimeout: 20_000 * timeScale,
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
});
