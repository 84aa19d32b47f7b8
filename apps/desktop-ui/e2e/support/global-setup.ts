import { existsSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { iconFont } from '../../../../packages/ui/build/icon-font.ts';

const appDir = fileURLToPath(new URL('../..', import.meta.url));

/**
 * Checks that the page is built and builds the kit sheet, a page of every
 * kit component that only the tests serve.
 */
export default async function globalSetup(): Promise<void> {
  const dist = process.env.SIDEWELL_PAGE_DIST ?? join(appDir, 'dist');
  if (!existsSync(join(dist, 'index.html'))) {
    throw new Error(`no built page in ${dist}: run "npm run build" first`);
  }
  process.env.SIDEWELL_PAGE_DIST = dist;
  const out = mkdtempSync(join(tmpdir(), 'sidewell-kit-sheet-'));
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(appDir, 'e2e/kit-sheet'),
    base: './',
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    plugins: [iconFont()],
    build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: false },
  });
  process.env.SIDEWELL_KIT_SHEET = out;
}
