import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { iconFont } from '../../../../packages/ui/build/icon-font.ts';

const appDir = fileURLToPath(new URL('../..', import.meta.url));

/**
 * Checks that the page is built and builds the pages only the tests serve:
 * the kit sheet (every kit component) and the text sheet (one language's
 * texts at the screens' widths). The returned teardown removes the sheets, so
 * no run leaves them behind.
 */
export default async function globalSetup(): Promise<() => void> {
  const dist = process.env.SIDEWELL_PAGE_DIST ?? join(appDir, 'dist');
  if (!existsSync(join(dist, 'index.html'))) {
    throw new Error(`no built page in ${dist}: run "npm run build" first`);
  }
  process.env.SIDEWELL_PAGE_DIST = dist;
  const sheets: string[] = [];
  try {
    process.env.SIDEWELL_KIT_SHEET = await buildSheet('kit-sheet', sheets);
    process.env.SIDEWELL_TEXT_SHEET = await buildSheet('text-sheet', sheets);
  } catch (error) {
    removeAll(sheets);
    throw error;
  }
  return () => removeAll(sheets);
}

function removeAll(folders: string[]): void {
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
}

/** Builds one of the pages only the tests serve, from e2e/<name>, into a fresh folder. */
async function buildSheet(name: string, made: string[]): Promise<string> {
  const out = mkdtempSync(join(tmpdir(), `sidewell-${name}-`));
  made.push(out);
  await build({
    configFile: false,
    logLevel: 'warn',
    root: join(appDir, 'e2e', name),
    base: './',
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    plugins: [iconFont()],
    build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: false },
  });
  return out;
}
