/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page is served from memory by the desktop shell under a strict
// Content-Security-Policy, so the output must be plain files with relative
// paths, no inline script or style, and no preload helper injected as script.
export default defineConfig({
  base: './',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // Nothing may be inlined as a data: URL except the QR image, which is
    // drawn at run time; every other asset stays a file of the bundle.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        // Stable names: the shell embeds whatever is in dist/ and serves it
        // from memory, so content hashes would buy nothing.
        entryFileNames: 'assets/zof.js',
        chunkFileNames: 'assets/zof-[name].js',
        assetFileNames: 'assets/zof[extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}', 'tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
