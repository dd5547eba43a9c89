import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

// The shell embeds dist/ and serves it by exact path, so the output must be a
// flat, predictable set: two pages, the main and overlay scripts, the shared
// bridge chunk, one style sheet per page and the logo (never inlined).
export default defineConfig({
  base: '/',
  build: {
    // QUILLORA_UI_OUT lets a developer build elsewhere without racing the CMake build.
    outDir: process.env.QUILLORA_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    rollupOptions: {
      input: {
        main: here('./index.html'),
        overlay: here('./overlay.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
});
