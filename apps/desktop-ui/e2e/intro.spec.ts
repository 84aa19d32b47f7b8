import type { Page } from '@playwright/test';
import { argsOf, baseState, emit, expect, invokeCount, logLines, test } from './support/fixtures';

const KEY_A = 'a1'.repeat(32);
const FIRST_RUN = { ui: { introductionCompletedVersion: 0 } };

const title = (page: Page) => page.locator('#intro-title');

async function expectStep(page: Page, heading: string) {
  await expect(title(page)).toHaveText(heading);
  await expect(title(page)).toBeFocused();
}

test('a first run: Enter goes on from the heading, Escape goes back and skips; the heading takes the focus each step', async ({ page, openApp }) => {
  await openApp({ ...FIRST_RUN, state: baseState(), info: { osName: 'windows', osBuild: 22631, os: 'Windows 11 Pro', firstRelease: false } });
  await expectStep(page, 'Welcome to KIVORA');
  await expect(page.getByRole('img', { name: 'Step 1 of 4' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Back' })).toHaveCount(0);
  // The guide palette: warm tones over the page's own.
  expect(await page.locator('#intro-skip').evaluate((el) => getComputedStyle(el).color)).toBe('rgb(127, 74, 34)');

  await page.keyboard.press('Enter');
  await expectStep(page, 'Get KIVORA on your device');
  await expect(page.getByRole('img', { name: 'Step 2 of 4' })).toBeVisible();
  // No primary button before a choice: Enter does nothing.
  await page.keyboard.press('Enter');
  await expectStep(page, 'Get KIVORA on your device');

  await page.locator('#intro-get-app-android').click();
  await expectStep(page, 'Get KIVORA on your device');
  await expect(page.getByRole('img', { name: 'QR code of the download page' })).toBeVisible();
  await expect(page.getByText('download.kivora.example', { exact: true })).toBeVisible();
  await page.getByRole('button', { name: 'Copy link' }).click();
  await expect(page.getByText('Link copied')).toBeVisible();
  expect(await argsOf(page, 'copy_text')).toEqual([{ text: 'https://download.kivora.example' }]);
  // Escape on the choice clears it; the step stays.
  await page.keyboard.press('Escape');
  await expect(page.locator('#intro-get-app-installed')).toBeVisible();
  await expect(title(page)).toBeFocused();

  await page.locator('#intro-get-app-installed').click();
  await expectStep(page, 'Two ways to connect');
  await expect(page.getByText('USB cable', { exact: true })).toBeVisible();
  // Enter on a button presses that button, not the primary one.
  await page.getByRole('button', { name: 'Back' }).focus();
  await page.keyboard.press('Enter');
  await expectStep(page, 'Get KIVORA on your device');
  await page.keyboard.press('Escape');
  await expectStep(page, 'Welcome to KIVORA');
  await page.keyboard.press('Escape');
  await expect(page.getByRole('tab', { name: 'Devices' })).toBeVisible();

  await expect
    .poll(() => logLines(page))
    .toEqual([
      'introduction started (first run)',
      'screen onboarding.welcome',
      'screen onboarding.getApp',
      'introduction device android',
      'introduction device installed',
      'screen onboarding.connect',
      'screen onboarding.getApp',
      'screen onboarding.welcome',
      'introduction skipped at welcome',
    ]);
  expect(await argsOf(page, 'save_ui_settings')).toEqual([
    { settings: { language: 'system', introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true } },
  ]);
});

test('Wi-Fi only: three pips; the search offers the checks, and a found device connects from the list', async ({ page, openApp }) => {
  await openApp({ ...FIRST_RUN, state: baseState() });
  // Keys only count once the introduction is drawn.
  await expectStep(page, 'Welcome to KIVORA');
  await page.keyboard.press('Enter');
  await page.locator('#intro-get-app-installed').click();
  await expectStep(page, 'Find your device');
  await expect(page.getByRole('img', { name: 'Step 3 of 3' })).toBeVisible();
  await expect(page.getByText('Looking for your device…')).toBeVisible();
  await page.getByRole('button', { name: 'My device isn’t showing up' }).click();
  await expect(page.getByText('No device found yet')).toBeVisible();
  await expect(page.getByText('• Both are on the same Wi-Fi.')).toBeVisible();
  await expect(page.getByText('• The USB cable carries data', { exact: false })).toHaveCount(0);
  await page.getByRole('button', { name: 'Search again' }).click();
  await expect(page.getByText('Looking for your device…')).toBeVisible();
  expect(await invokeCount(page, 'refresh')).toBe(1);

  await emit(page, 'sw-state', baseState({ devices: [{ id: 'connect:net:1', name: 'Galaxy Tab', link: 'wifi', canConnect: true, favorite: true }] }));
  // Listed without its favourite mark.
  const row = page.getByRole('listitem', { name: 'Galaxy Tab, Wi-Fi · New device' });
  await expect(row).toBeVisible();
  await row.getByRole('button', { name: 'Connect Galaxy Tab over Wi-Fi' }).click();
  await expect.poll(() => argsOf(page, 'connect')).toEqual([{ id: 'connect:net:1' }]);
});

test('a device that starts streaming shows the connected step; Enter there finishes as done', async ({ page, openApp }) => {
  await openApp({ ...FIRST_RUN, state: baseState() });
  await expectStep(page, 'Welcome to KIVORA');
  await emit(page, 'sw-state', baseState({ engine: { state: 'ready', mode: 'mirror' }, session: { state: 'streaming', device: 'Galaxy Tab', pairedId: `forget:${KEY_A}` } }));
  await expectStep(page, 'Galaxy Tab shows your screen');
  await expect(page.getByText('It shows a copy of your main screen.')).toBeVisible();
  await expect(page.getByText('• To change where it sits next to your screen', { exact: false })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Back' })).toHaveCount(0);
  await expect(page.locator('#intro-done')).toBeVisible();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('tab', { name: 'Devices' })).toBeVisible();
  await expect.poll(() => logLines(page)).toContain('introduction done');
  // The celebration was the introduction's: no dialog follows it.
  await expect(page.getByRole('dialog')).toHaveCount(0);
});

test('a first run whose first state has a paired device never shows', async ({ page, openApp }) => {
  const pairedOne = { id: `forget:${KEY_A}`, name: 'Tab', fingerprint: 'AB', pairedAtUnix: 1, orientation: 'ask', followRotation: false };
  await openApp({ ...FIRST_RUN, state: baseState({ paired: [pairedOne] }) });
  await expect(page.getByRole('tab', { name: 'Devices' })).toBeVisible();
  await expect.poll(() => logLines(page)).toContain('introduction not needed');
  await expect(page.locator('#intro-title')).toHaveCount(0);
});

test('while a dialog is open the keys belong to it, and the heading waits for it to close', async ({ page, openApp }) => {
  await openApp({ ...FIRST_RUN, state: baseState() });
  await expectStep(page, 'Welcome to KIVORA');
  await emit(page, 'sw-state', baseState({ pairing: { code: '123456', forDevice: null } }));
  const dialog = page.getByRole('dialog', { name: 'Pair a new device' });
  await expect(dialog).toBeVisible();
  // Escape cancels the code; it neither goes back nor skips the introduction.
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
  await expect(title(page)).toHaveText('Welcome to KIVORA');
  expect(await invokeCount(page, 'cancel_pairing')).toBe(1);
});

test('the repair step: a failure stays with its banner and Try again, Not now moves to the search', async ({ page, openApp }) => {
  await openApp({
    ...FIRST_RUN,
    state: baseState({ engine: { state: 'ready', mode: 'mirror' } }),
    info: { osName: 'windows', osBuild: 22631, os: 'Windows 11 Pro' },
    hold: ['repair'],
  });
  await expectStep(page, 'Welcome to KIVORA');
  await page.keyboard.press('Enter');
  await page.locator('#intro-get-app-installed').click();
  await expectStep(page, 'KIVORA needs a quick repair');
  await expect(page.getByRole('img', { name: 'Step 2 of 3' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Back' })).toHaveCount(0);
  await page.keyboard.press('Enter');
  await expect(page.getByRole('button', { name: 'Repairing KIVORA' })).toBeDisabled();
  await page.evaluate(() => window.__fake.answer('repair', 'failed'));
  await expect(page.getByRole('alert')).toContainText('The repair didn’t finish');
  await expect(page.getByRole('button', { name: 'Try again' })).toBeVisible();
  await page.getByRole('button', { name: 'Open log folder' }).click();
  await expect.poll(() => invokeCount(page, 'open_log_folder')).toBe(1);
  await page.getByRole('button', { name: 'Not now' }).click();
  await expectStep(page, 'Find your device');
});

test('Help shows the introduction again as a replay, which a paired device does not end', async ({ page, openApp }) => {
  const pairedOne = { id: `forget:${KEY_A}`, name: 'Tab', fingerprint: 'AB', pairedAtUnix: 1, orientation: 'ask', followRotation: false };
  await openApp({ state: baseState({ paired: [pairedOne] }) });
  await page.getByRole('tab', { name: 'Help' }).click();
  await page.getByRole('button', { name: 'Show the introduction' }).click();
  await expectStep(page, 'Welcome to KIVORA');
  await emit(page, 'sw-state', baseState({ paired: [pairedOne] }));
  await page.getByRole('button', { name: 'Skip' }).click();
  // It ends on the devices section, and the version was saved already.
  await expect(page.getByRole('tab', { name: 'Devices' })).toHaveAttribute('aria-selected', 'true');
  await expect.poll(() => logLines(page)).toEqual(['screen help', 'introduction started (help)', 'screen onboarding.welcome', 'introduction skipped at welcome']);
  expect(await invokeCount(page, 'save_ui_settings')).toBe(0);
});
