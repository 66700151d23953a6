import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';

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
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
});
