/// <reference types="vitest/config" />
// One multi-page build: the five window pages share the runtime and the shared module.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { resolve } from 'node:path';

const root = import.meta.dirname;

export default defineConfig({
  root,
  base: '/',
  plugins: [react()],
  build: {
    outDir: resolve(root, 'dist'),
    emptyOutDir: true,
    // The pages run in the shell's web view only; no inline module preload polyfill (the CSP forbids inline scripts).
    modulePreload: { polyfill: false },
    target: 'es2022',
    rollupOptions: {
      input: {
        index: resolve(root, 'index.html'),
        overlay: resolve(root, 'overlay.html'),
        capture: resolve(root, 'capture.html'),
        settings: resolve(root, 'settings.html'),
        subtitle: resolve(root, 'subtitle.html'),
      },
      // React and the icons change rarely: one shared chunk for every page.
      output: {
        manualChunks: (id) => (id.includes('/node_modules/') ? 'lib' : undefined),
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts', 'tests/unit/**/*.test.tsx'],
  },
});
