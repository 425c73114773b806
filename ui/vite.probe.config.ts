// Build of the test-only probe page (tests/probe) that the page tests serve beside the real pages.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { resolve } from 'node:path';

const root = resolve(import.meta.dirname, 'tests/probe');

export default defineConfig({
  root,
  base: '/__probe/',
  plugins: [react()],
  // React's development build: StrictMode mounts every component twice and warnings reach the console.
  mode: 'development',
  define: { 'process.env.NODE_ENV': JSON.stringify('development') },
  build: {
    outDir: process.env.TALLOWMERE_UI_PROBE_DIST ?? resolve(import.meta.dirname, '../build/ui-probe'),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    target: 'es2022',
    minify: false,
    rollupOptions: { input: { probe: resolve(root, 'probe.html') } },
  },
});
