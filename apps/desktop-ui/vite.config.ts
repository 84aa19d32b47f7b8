import { defineConfig } from 'vite';
import { iconFont } from '../../packages/ui/build/icon-font.ts';

// The page is served from the shell's bundle, so file names stay fixed (no
// content hashes) and every address is relative to the page. Nothing is
// inlined as data: the script, the style sheet and the font stay files.
export default defineConfig({
  base: './',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  plugins: [iconFont()],
  build: {
    outDir: process.env.SIDEWELL_PAGE_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // All 17 text catalogs travel in the one script (a language change or a
    // notification in another language never waits), about 0.5 MB of it.
    chunkSizeWarningLimit: 1024,
    modulePreload: false,
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/page.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
      },
    },
  },
});
