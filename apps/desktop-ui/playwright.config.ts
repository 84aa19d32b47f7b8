import { accessSync, constants } from 'node:fs';
import { delimiter, join } from 'node:path';
import { defineConfig } from '@playwright/test';

// Debian's chromium, never a downloaded browser: CHROMIUM_PATH, else the
// first chromium on PATH.
function chromium(): string {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    const candidate = join(dir, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  throw new Error('no chromium on PATH; install Debian\'s chromium (scripts/bootstrap) or set CHROMIUM_PATH');
}

export default defineConfig({
  testDir: './e2e',
  outputDir: process.env.SIDEWELL_E2E_OUT ?? './test-results',
  globalSetup: './e2e/support/global-setup.ts',
  fullyParallel: true,
  workers: Number(process.env.SIDEWELL_E2E_WORKERS ?? 4),
  reporter: [['list']],
  // Waits are for what the page reports; the limit only ends a hung test.
  timeout: 60_000,
  use: {
    browserName: 'chromium',
    headless: true,
    viewport: { width: 960, height: 640 },
    launchOptions: {
      executablePath: chromium(),
      // This network is closed: Chromium's own background traffic would only
      // be refused.
      args: [
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-quic',
        '--no-first-run',
        '--disable-gpu',
      ],
    },
  },
});
