import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { emit, expect, test } from './support/fixtures';

// The frame in the languages with the longest words and in CJK script, for
// people to read for cut or overflowing text; each picture is taken once the
// page speaks that language.
const dir = process.env.SIDEWELL_SCREENSHOTS ?? join(process.cwd(), 'test-results', 'screenshots');

/** The page's locale and a web view language that asks for it. */
const READ_BY_PEOPLE = [
  ['de', 'de-DE'],
  ['fr', 'fr-FR'],
  ['pl', 'pl-PL'],
  ['ja', 'ja-JP'],
  ['ko', 'ko-KR'],
  ['zh-Hant', 'zh-TW'],
] as const;

const LOCALES_DIR = join(import.meta.dirname, '..', 'src', 'locales');
const LOCALES = readdirSync(LOCALES_DIR).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -'.json'.length));

function catalogText(locale: string, key: string): string {
  const tree = JSON.parse(readFileSync(join(LOCALES_DIR, `${locale}.json`), 'utf8'));
  return key.split('.').reduce((node, part) => node[part], tree) as unknown as string;
}

/**
 * Nothing sticks out: inside each box (`selector`), every element stays
 * within the box and shows all it holds.
 */
async function expectNothingOverflows(page: Page, selector: string) {
  const out = await page.evaluate((boxes) => {
    const problems: string[] = [];
    for (const box of document.querySelectorAll(boxes)) {
      const edge = box.getBoundingClientRect();
      for (const el of [box, ...box.querySelectorAll('*')]) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const outside = r.left < edge.left - 0.5 || r.right > edge.right + 0.5;
        const clipped = el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1;
        if (outside || clipped) {
          const name = `${el.tagName.toLowerCase()}${el.className ? `.${String(el.className).replaceAll(' ', '.')}` : ''}`;
          problems.push(`${outside ? 'outside' : 'clipped'}: ${name} “${(el.textContent ?? '').slice(0, 80)}”`);
        }
      }
    }
    return problems;
  }, selector);
  expect(out).toEqual([]);
}

interface Preview {
  engine: { getState(): { ui: Record<string, unknown> }; setState(part: Record<string, unknown>): void };
  calls: { name: string }[];
}

const A_STATE = {
  hostName: 'Arbeitsplatzrechner im Büro',
  engine: { state: 'ready', line: 'Bereit' },
  session: { state: 'idle' },
  devices: [{ id: 'connect:net:0011', name: 'Arbeitsplatz-Tablet im Büro', link: 'wifi', canConnect: true }],
  inputAllowed: true,
  paired: [],
};

const KEY_A = 'a1'.repeat(32);

const STREAMING = {
  ...A_STATE,
  session: {
    state: 'streaming',
    device: 'Galaxy Tab S9',
    pairedId: `forget:${KEY_A}`,
    link: 'wifi',
    canDisconnect: true,
    stream: { codec: 'h264', width: 2560, height: 1600, frameRate: 60 },
    live: { framesPerSecond: 59.8, megabitsPerSecond: 18.4, hostLatencyMs: 6.2 },
  },
  paired: [{ id: `forget:${KEY_A}`, name: 'Galaxy Tab S9', fingerprint: 'AB CD EF', pairedAtUnix: 1_767_225_600, orientation: 'ask', followRotation: false }],
};

for (const [lang, tag] of READ_BY_PEOPLE) {
  test.describe(`with the web view in ${tag}`, () => {
    test.use({ locale: tag });

    test(`the frame speaks ${lang} from the start`, async ({ page, openApp }) => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await openApp({ holdGetState: true });
      await expect(page.locator('html')).toHaveAttribute('lang', lang);
      await expect(page.getByRole('progressbar', { name: catalogText(lang, 'desktop.devices.starting') })).toBeVisible();
      await expectNothingOverflows(page, '[data-frame]');
      await page.screenshot({ path: join(dir, `frame-${lang}-starting.png`) });

      await emit(page, 'sw-state', A_STATE);
      await expect(page.getByText(A_STATE.devices[0]!.name, { exact: true })).toBeVisible();
      await expectNothingOverflows(page, '[data-frame]');
      await page.screenshot({ path: join(dir, `frame-${lang}.png`) });
    });

    test(`every page and dialog in ${lang}`, async ({ page, openApp }) => {
      const say = (key: string) => catalogText(lang, key);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await openApp({
        ui: { introductionCompletedVersion: 0 },
        state: A_STATE,
        info: { osName: 'windows', osBuild: 22631, os: 'Windows 11 Pro', firstRelease: false },
        documents: { licence: 'Copyright 2026 the KIVORA authors. All rights reserved.' },
      });
      const heading = page.locator('#intro-title');
      const shot = async (name: string, box: string) => {
        await expectNothingOverflows(page, box);
        await page.screenshot({ path: join(dir, `${name}-${lang}.png`) });
      };

      // The introduction, step by step.
      await expect(heading).toHaveText(say('desktop.intro.welcome.title'));
      await shot('intro-welcome', '.introduction');
      await page.keyboard.press('Enter');
      await expect(heading).toHaveText(say('desktop.intro.getApp.title'));
      await shot('intro-get-app', '.introduction');
      await page.locator('#intro-get-app-android').click();
      await expect(page.getByRole('button', { name: say('desktop.intro.getApp.copyLink') })).toBeVisible();
      await shot('intro-get-app-android', '.introduction');
      await page.keyboard.press('Escape');
      await page.locator('#intro-get-app-installed').click();
      await expect(heading).toHaveText(say('desktop.intro.connect.title'));
      await shot('intro-connect', '.introduction');
      await page.keyboard.press('Enter');
      await expect(heading).toHaveText(say('desktop.intro.find.title'));
      await expect(page.getByText(A_STATE.devices[0]!.name, { exact: true })).toBeVisible();
      await shot('intro-find', '.introduction');
      await emit(page, 'sw-state', { ...A_STATE, devices: [] });
      await page.getByRole('button', { name: say('desktop.intro.find.notShowingUp') }).click();
      await expect(page.getByText(say('desktop.intro.find.empty.title'))).toBeVisible();
      await shot('intro-find-nothing', '.introduction');
      await emit(page, 'sw-state', STREAMING);
      await expect(page.locator('#intro-done')).toBeVisible();
      await shot('intro-connected', '.introduction');
      await page.keyboard.press('Enter');

      // The three sections of the frame.
      const tabs = page.getByRole('tab');
      await expect(tabs).toHaveCount(3);
      await expect(page.getByText(STREAMING.paired[0]!.name, { exact: true }).first()).toBeVisible();
      await shot('devices-streaming', '[data-frame]');
      await tabs.nth(1).click();
      const block = page.getByRole('group', { name: STREAMING.paired[0]!.name });
      await expect(block).toBeVisible();
      await shot('settings', '[data-frame]');
      // The section scrolls within the frame: the paired block gets its own picture.
      await block.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(dir, `settings-paired-${lang}.png`) });
      await tabs.nth(2).click();
      await expect(page.getByRole('heading', { name: say('desktop.help.diagnostics.title') })).toBeVisible();
      await shot('help', '[data-frame]');

      // The dialogs: rename and forget from the paired block, the documents from About, then the engine's own.
      await tabs.nth(1).click();
      for (const [name, at] of [['rename', 1], ['forget', 2]] as const) {
        await block.getByRole('button').nth(at).click();
        await expect(page.getByRole('dialog')).toBeVisible();
        await shot(`dialog-${name}`, '[role=dialog]');
        await page.keyboard.press('Escape');
        await expect(page.getByRole('dialog')).toHaveCount(0);
      }
      await page.getByRole('button', { name: say('desktop.settings.about.licence') }).click();
      await expect(page.getByRole('dialog')).toBeVisible();
      await shot('dialog-licence', '[role=dialog]');
      await page.keyboard.press('Escape');
      await emit(page, 'sw-state', { ...STREAMING, pairing: { code: '123456', forDevice: null } });
      await expect(page.locator('#pairing-cancel')).toBeVisible();
      await shot('dialog-pairing', '[role=dialog]');
      await page.keyboard.press('Escape');
      await emit(page, 'sw-state', { ...STREAMING, orientationPrompt: { id: KEY_A, device: 'Galaxy Tab S9', question: '' } });
      await expect(page.locator('#orientation-landscape')).toBeVisible();
      await shot('dialog-orientation', '[role=dialog]');
    });
  });
}

// Every language at the widths the screens give their texts; the six above
// are also read by people from the pictures.
for (const locale of LOCALES) {
  test(`the ${locale} texts fit the rail, the cards, the rows and the dialogs`, async ({ page, openTextSheet }) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await openTextSheet(locale);
    await expect(page.locator('html')).toHaveAttribute('lang', locale);
    await expectNothingOverflows(page, '[data-fit]');
    await page.screenshot({ path: join(dir, `texts-${locale}.png`), fullPage: true });
    // Each box on its own as well, at full size, for reading.
    for (const box of await page.locator('[data-fit]').all()) {
      await box.screenshot({ path: join(dir, `texts-${locale}-${await box.getAttribute('data-fit')}.png`) });
    }
  });
}

test('a new language choice applies at once, before any save', async ({ page, openPreview }) => {
  await openPreview('?demo=devices&lang=fr');
  await expect(page.locator('html')).toHaveAttribute('lang', 'fr');
  await page.evaluate(() => {
    const { engine } = (window as unknown as { __sidewellPreview: Preview }).__sidewellPreview;
    engine.setState({ ui: { ...engine.getState().ui, language: 'zh-Hant' } });
  });
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-Hant');
  const saves = await page.evaluate(
    () => (window as unknown as { __sidewellPreview: Preview }).__sidewellPreview.calls.filter((c) => c.name === 'save_ui_settings').length,
  );
  expect(saves).toBe(0);
});
