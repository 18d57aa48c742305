import {defineConfig} from 'vitest/config';
import preact from '@preact/preset-vite';
import {resolve} from 'node:path';

export default defineConfig({
  plugins: [preact({prerender: {enabled: false}})],
  base: './',
  build: {
    target: ['es2022', 'safari16', 'chrome110'],
    outDir: 'dist',
    emptyOutDir: true,
    modulePreload: {polyfill: false},
    rollupOptions: {
      input: {main: resolve(import.meta.dirname, 'index.html'), capsule: resolve(import.meta.dirname, 'capsule.html')},
      output: {chunkFileNames: 'assets/shared-[hash].js', assetFileNames: 'assets/[name]-[hash][extname]'},
    },
  },
  test: {
    environment: 'happy-dom',
    // Generous: a loaded two-core machine can take seconds to render a page the first time.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
  },
});
