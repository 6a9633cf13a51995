// The page bridge (src/pageBridge) as one classic script, which the shell injects into every page
// before the page's own scripts (a user script cannot be a module).
import { defineConfig } from 'vite';
import { resolve } from 'node:path';

export default defineConfig({
  // The pages' public files belong to the pages' build.
  publicDir: false,
  build: {
    outDir: 'dist-bridge',
    emptyOutDir: true,
    lib: {
      entry: resolve(import.meta.dirname, 'src/pageBridge/main.ts'),
      formats: ['iife'],
      name: 'corvelPageBridge',
      fileName: () => 'bridge.js',
    },
  },
});
