/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { resolve } from 'node:path';

const root = import.meta.dirname;

export const pages = {
  main: resolve(root, 'index.html'),
  dictation: resolve(root, 'dictation.html'),
  acknowledgements: resolve(root, 'acknowledgements.html'),
};

export default defineConfig({
  plugins: [svelte()],
  // Tests mount components, which needs Svelte's client build rather than its server build.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The pages run under "default-src 'self'": no data: URLs, no inline polyfill script.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: { input: pages },
  },
  test: {
    environment: 'happy-dom',
    // Parsing a page must not try to fetch its style sheets.
    environmentOptions: {
      happyDOM: { settings: { disableCSSFileLoading: true, handleDisabledFileLoadingAsSuccess: true } },
    },
    include: ['src/**/*.test.ts', 'tests/**/*.test.ts'],
  },
});
