import { test as base, expect, type Page } from '@playwright/test';
import { installFakeNative, type FakeCall, type FakeConfig } from './fake-native';
import { serveFolder, type StaticServer } from './server';

export { expect };

interface Guard {
  /** Console warnings the page wrote ("bridge: ..." reports among them). */
  warnings: string[];
  /** Problems a test brings about on purpose: those matching are not held against it. */
  expected: RegExp[];
}

interface PageFixtures {
  guard: Guard;
  /** Opens the built page with the fake native global; gives a handle on the fake. */
  openApp(config?: FakeConfig, query?: string): Promise<void>;
  /** Opens the built page in a plain browser (no global: the preview transport). */
  openPreview(query?: string): Promise<void>;
  openKitSheet(): Promise<void>;
  /** Opens the text sheet in a page locale. */
  openTextSheet(locale: string): Promise<void>;
}

interface WorkerFixtures {
  pageServer: StaticServer;
  kitServer: StaticServer;
  textServer: StaticServer;
}

/** How many times the page invoked a command. */
export function invokeCount(page: Page, name: string): Promise<number> {
  return page.evaluate((n) => window.__fake.invokes(n).length, name);
}

/** Every call the page made, in order. */
export function calls(page: Page): Promise<FakeCall[]> {
  return page.evaluate(() => window.__fake.calls);
}

/**
 * Delivers an event the way the shell does (JSON payloads as JSON text),
 * once the page listens for it: one sent before would reach no one.
 */
export async function emit(page: Page, name: string, payload: unknown): Promise<void> {
  await page.waitForFunction((n) => window.__fake.listening(n), name);
  await page.evaluate(([n, p]) => window.__fake.emit(n as string, p), [name, payload] as const);
}

export const test = base.extend<PageFixtures, WorkerFixtures>({
  pageServer: [
    async ({}, use) => {
      const server = await serveFolder(process.env.SIDEWELL_PAGE_DIST!);
      await use(server);
      await server.close();
    },
    { scope: 'worker' },
  ],
  kitServer: [
    async ({}, use) => {
      const server = await serveFolder(process.env.SIDEWELL_KIT_SHEET!);
      await use(server);
      await server.close();
    },
    { scope: 'worker' },
  ],
  textServer: [
    async ({}, use) => {
      const server = await serveFolder(process.env.SIDEWELL_TEXT_SHEET!);
      await use(server);
      await server.close();
    },
    { scope: 'worker' },
  ],
  // Every test fails on a page error, a console error or a policy violation.
  guard: [
    async ({ page }, use) => {
      const problems: string[] = [];
      const warnings: string[] = [];
      page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
      page.on('console', (m) => {
        if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
        if (m.type() === 'warning') warnings.push(m.text());
      });
      await page.addInitScript(() => {
        const seen: string[] = [];
        Object.assign(window, { __cspViolations: seen });
        document.addEventListener('securitypolicyviolation', (e) => seen.push(`${e.violatedDirective} ${e.blockedURI}`));
      });
      const expected: RegExp[] = [];
      await use({ warnings, expected });
      const violations = page.isClosed()
        ? []
        : await page.evaluate(() => (window as unknown as { __cspViolations?: string[] }).__cspViolations ?? []).catch(() => []);
      const unexpected = [...problems, ...violations.map((v) => `policy violation: ${v}`)].filter(
        (p) => !expected.some((re) => re.test(p)),
      );
      expect(unexpected).toEqual([]);
    },
    { auto: true },
  ],
  openApp: async ({ page, pageServer }, use) => {
    await use(async (config = {}, query = '') => {
      await page.addInitScript(installFakeNative, config);
      await page.goto(`${pageServer.url}${query}`);
    });
  },
  openPreview: async ({ page, pageServer }, use) => {
    await use(async (query = '') => {
      await page.goto(`${pageServer.url}${query}`);
    });
  },
  openKitSheet: async ({ page, kitServer }, use) => {
    await use(async () => {
      await page.goto(kitServer.url);
      await page.locator('[data-kit-ready]').waitFor();
    });
  },
  openTextSheet: async ({ page, textServer }, use) => {
    await use(async (locale) => {
      await page.goto(`${textServer.url}?lang=${encodeURIComponent(locale)}`);
      await page.locator('[data-text-ready]').waitFor();
    });
  },
});

/** The arguments of every call of a command, in order. */
export function argsOf(page: Page, name: string): Promise<Record<string, unknown>[]> {
  return page.evaluate((n) => window.__fake.invokes(n).map((c) => c.args ?? {}), name);
}

/** The lines the page wrote to the log, in order. */
export function logLines(page: Page): Promise<string[]> {
  return page.evaluate(() => window.__fake.invokes('log_line').map((c) => String(c.args?.line)));
}

/** The smallest state the native side sends, with `extra` over it. */
export function baseState(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    hostName: 'Mac',
    engine: { state: 'ready', mode: 'extend', line: 'Ready' },
    session: { state: 'idle' },
    devices: [],
    inputAllowed: true,
    paired: [],
    ...extra,
  };
}
