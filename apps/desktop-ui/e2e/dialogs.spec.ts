import type { Locator, Page } from '@playwright/test';
import { argsOf, baseState, emit, expect, invokeCount, logLines, test } from './support/fixtures';

const KEY_A = 'a1'.repeat(32);
const KEY_B = 'b2'.repeat(32);
const PAIRED_A = `forget:${KEY_A}`;

function paired(key: string, name: string, extra: Record<string, unknown> = {}) {
  return { id: `forget:${key}`, name, fingerprint: 'AB CD EF', pairedAtUnix: 1_767_225_600, orientation: 'ask', followRotation: false, ...extra };
}

const prompt = { id: KEY_A, device: 'Tab', question: '' };

/** Every command the page invoked but the log, the tray and the window's own. */
async function engineCalls(page: Page): Promise<string[]> {
  const skip = new Set(['log_line', 'update_tray', 'show_window', 'ready', 'get_state', 'app_info', 'ui_settings', 'start_at_sign_in', 'update_state', 'account_state']);
  return page.evaluate((s) => window.__fake.invokes().map((c) => c.name).filter((n) => !s.includes(n)), [...skip]);
}

/**
 * Tab and Shift+Tab stay inside the dialog and wrap: as many Tabs as it has
 * stops come back to where focus began, and one Shift+Tab from the first
 * stop lands on the last.
 */
async function expectTabWraps(page: Page, dialog: Locator) {
  const stops = await dialog.evaluate(
    (el) =>
      Array.from(el.querySelectorAll<HTMLElement>('a[href], button, input, textarea, select, [tabindex]')).filter(
        (e) => e.getAttribute('tabindex') !== '-1' && !(e as HTMLButtonElement).disabled,
      ).length,
  );
  expect(stops).toBeGreaterThan(0);
  await page.evaluate(() => Object.assign(window, { __start: document.activeElement }));
  for (let i = 0; i < stops; i += 1) {
    await page.keyboard.press('Tab');
    expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
  }
  expect(await page.evaluate(() => document.activeElement === (window as unknown as { __start: Element }).__start)).toBe(true);
  for (let i = 0; i < stops; i += 1) {
    await page.keyboard.press('Shift+Tab');
    expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
  }
  expect(await page.evaluate(() => document.activeElement === (window as unknown as { __start: Element }).__start)).toBe(true);
}

test('pairing wins over orientation; Escape cancels the code, the same code stays hidden, then the question shows', async ({ page, openApp }) => {
  const withCode = (code: string) => baseState({ pairing: { code, forDevice: null }, orientationPrompt: prompt });
  await openApp({ state: withCode('123456') });
  const pairing = page.getByRole('dialog', { name: 'Pair a new device' });
  await expect(pairing).toBeVisible();
  await expect(page.locator('#pairing-cancel')).toBeFocused();
  await expect(pairing.getByRole('group', { name: 'Pairing code 1 2 3 4 5 6' })).toHaveText('123456');
  await expectTabWraps(page, pairing);
  // Beneath the dialog the frame is inert and hidden from assistive technology.
  await expect(page.locator('.dialog-base')).toHaveAttribute('inert', '');
  await expect(page.getByRole('button', { name: 'Search again' })).toHaveCount(0);

  await page.keyboard.press('Escape');
  const orientation = page.getByRole('dialog', { name: 'How will you hold Tab?' });
  await expect(orientation).toBeVisible();
  expect(await invokeCount(page, 'cancel_pairing')).toBe(1);
  await expect(page.locator('#orientation-landscape')).toBeFocused();

  // The engine shows the same code again: still hidden (the marker shows the state was drawn).
  const marker = { id: 'connect:net:m', name: 'Marker', link: 'wifi', canConnect: true };
  await emit(page, 'sw-state', { ...withCode('123456'), devices: [marker] });
  await expect(page.getByText('Marker', { exact: true })).toBeAttached();
  await expect(orientation).toBeVisible();
  await expect(pairing).toHaveCount(0);

  // Escape only puts the question off: nothing is sent.
  const before = await engineCalls(page);
  await page.keyboard.press('Escape');
  await expect(orientation).toHaveCount(0);
  expect(await engineCalls(page)).toEqual(before);
  await expect(page.locator('.dialog-base')).not.toHaveAttribute('inert', '');

  await emit(page, 'sw-state', withCode('654321'));
  await expect(page.getByRole('dialog', { name: 'Pair a new device' }).getByRole('group', { name: 'Pairing code 6 5 4 3 2 1' })).toBeVisible();
  await page.locator('#pairing-cancel').click();
  await expect.poll(() => invokeCount(page, 'cancel_pairing')).toBe(2);
});

test('orientation: arrows move the choice, a refused answer keeps the dialog with its alert', async ({ page, openApp }) => {
  await openApp({ state: baseState({ orientationPrompt: prompt, paired: [paired(KEY_A, 'Tab', { nickname: 'Desk tab' })] }) });
  const dialog = page.getByRole('dialog', { name: 'How will you hold Desk tab?' });
  await expect(dialog).toBeVisible();
  const landscape = dialog.getByRole('radio', { name: 'Landscape' });
  const portrait = dialog.getByRole('radio', { name: 'Portrait' });
  await expect(landscape).toBeChecked();
  await page.keyboard.press('ArrowDown');
  await expect(portrait).toBeFocused();
  await expect(portrait).toBeChecked();
  await page.keyboard.press('ArrowDown');
  await expect(landscape).toBeChecked();
  await page.keyboard.press('End');
  await expect(portrait).toBeChecked();
  await expect(landscape).toHaveAttribute('tabindex', '-1');
  await expectTabWraps(page, dialog);
  await dialog.getByRole('checkbox', { name: 'Remember this choice for this device' }).uncheck();

  await page.locator('#orientation-done').click();
  await expect(dialog.getByRole('alert')).toHaveText('KIVORA couldn’t send your choice. Try again.');
  await expect(dialog).toBeVisible();
  expect(await argsOf(page, 'choose_orientation')).toEqual([{ id: KEY_A, orientation: 'portrait', remember: false }]);
  await expect.poll(() => logLines(page)).toEqual(['orientation answer refused']);
});

test('an accepted orientation answer closes the dialog and focus returns where it was', async ({ page, openApp }) => {
  await openApp({ state: baseState(), answers: { choose_orientation: true } });
  await page.getByRole('button', { name: 'Search again' }).focus();
  await emit(page, 'sw-state', baseState({ orientationPrompt: prompt }));
  await expect(page.locator('#orientation-landscape')).toBeFocused();
  await page.locator('#orientation-done').click();
  await expect(page.getByRole('dialog')).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Search again' })).toBeFocused();
  expect(await argsOf(page, 'choose_orientation')).toEqual([{ id: KEY_A, orientation: 'landscape', remember: true }]);
});

test('the page’s dialogs: Tab wraps in each, Escape closes each, focus goes back to the opener', async ({ page, openApp }) => {
  const state = baseState({
    maxDevices: 1,
    session: { state: 'streaming', device: 'Tab', pairedId: PAIRED_A, link: 'wifi', canDisconnect: true, orientation: 'landscape' },
    devices: [
      { id: 'connect:net:phone', name: 'Phone', link: 'wifi', canConnect: true },
      { id: 'connect:usb:moto', name: 'Moto', link: 'adb', canConnect: false, action: 'allowOnDevice' },
    ],
    paired: [paired(KEY_A, 'Tab'), paired(KEY_B, 'Away', { nickname: 'Old name' })],
  });
  await openApp({ state, info: { firstRelease: false } });
  const away = page.getByRole('listitem', { name: /^Old name, / });
  const openers: [string, Locator, string][] = [
    ['rename', away.getByRole('button', { name: 'Rename Old name' }), 'Rename Old name'],
    ['forget', page.getByRole('button', { name: 'Forget Tab' }), 'Forget Tab?'],
    ['replace', page.locator('#connect-0'), 'Replace Tab with Phone?'],
    ['message', page.getByRole('button', { name: 'How to allow the USB connection on Moto' }), 'Allow the USB connection on Moto'],
  ];
  for (const [, opener, title] of openers) {
    await opener.click();
    const dialog = page.getByRole('dialog', { name: title });
    await expect(dialog).toBeVisible();
    await expectTabWraps(page, dialog);
    await page.keyboard.press('Escape');
    await expect(dialog).toHaveCount(0);
    await expect(opener).toBeFocused();
  }
  await away.getByRole('button', { name: 'Details of Old name' }).click();
  await away.getByRole('button', { name: 'Connection details for Old name' }).click();
  const details = page.getByRole('dialog', { name: 'Connection details for Old name' });
  await expect(details).toContainText('Name when paired');
  expect(await details.locator('dd').allInnerTexts()).toEqual(['Away', 'Unknown', expect.stringMatching(/2026/), 'Unknown', 'AB CD EF']);
  await expectTabWraps(page, details);
  await details.getByRole('button', { name: 'Close' }).click();
  await expect(details).toHaveCount(0);
  expect(await engineCalls(page)).toEqual([]);
});

test('rename: the check runs as one types; a refused save says so; the name is trimmed', async ({ page, openApp }) => {
  await openApp({ state: baseState({ paired: [paired(KEY_B, 'Away')] }) });
  await page.getByRole('button', { name: 'Rename Away' }).click();
  const dialog = page.getByRole('dialog', { name: 'Rename Away' });
  const field = dialog.getByRole('textbox', { name: 'Name on this computer' });
  await expect(field).toBeFocused();
  const save = dialog.getByRole('button', { name: 'Save' });
  await field.fill(`${'a'.repeat(39)}𝄞`);
  await expect(save).toBeEnabled();
  await field.fill('a'.repeat(41));
  await expect(dialog.getByText('Use 40 characters or fewer.')).toBeVisible();
  await expect(save).toBeDisabled();
  await field.fill('Desk\ttab');
  await expect(dialog.getByText('Use letters, numbers and punctuation only.')).toBeVisible();
  await expect(save).toBeDisabled();
  await field.fill('  Desk tab  ');
  await field.press('Enter');
  await expect(dialog.getByText('KIVORA couldn’t save this name. Try again.')).toBeVisible();
  expect(await argsOf(page, 'set_nickname')).toEqual([{ id: `forget:${KEY_B}`, nickname: 'Desk tab' }]);
  await field.fill('Desk');
  await expect(dialog.getByText('KIVORA couldn’t save this name. Try again.')).toHaveCount(0);
});

test('a forget dialog closes by itself when its device leaves the state; Forget closes and asks', async ({ page, openApp }) => {
  const streaming = baseState({
    session: { state: 'streaming', device: 'Tab', pairedId: PAIRED_A, canDisconnect: true },
    paired: [paired(KEY_A, 'Tab')],
  });
  await openApp({ state: streaming });
  await page.getByRole('button', { name: 'Forget Tab' }).click();
  const dialog = page.getByRole('dialog', { name: 'Forget Tab?' });
  await expect(dialog).toBeVisible();
  await emit(page, 'sw-state', baseState({ session: { state: 'streaming', device: 'Tab', canDisconnect: true } }));
  await expect(dialog).toHaveCount(0);
  // It does not come back with the device.
  await emit(page, 'sw-state', streaming);
  await expect(page.getByRole('button', { name: 'Forget Tab' })).toBeVisible();
  await expect(page.getByRole('dialog')).toHaveCount(0);

  await page.getByRole('button', { name: 'Forget Tab' }).click();
  await dialog.getByRole('button', { name: 'Forget' }).click();
  await expect(dialog).toHaveCount(0);
  expect(await argsOf(page, 'forget')).toEqual([{ id: PAIRED_A }]);
});

for (const scheme of ['light', 'dark'] as const) {
  test(`the first connection is celebrated; the scrim is the dialog's own (${scheme}); reduced motion stands the picture still`, async ({
    page,
    openApp,
  }) => {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: scheme === 'dark' ? 'reduce' : 'no-preference' });
    const starting = baseState({ session: { state: 'starting', device: 'Tab', pairedId: PAIRED_A }, paired: [paired(KEY_A, 'Tab')] });
    await openApp({ state: starting });
    await expect(page.getByText('Connecting to Tab…')).toBeVisible();
    await emit(page, 'sw-state', { ...starting, session: { state: 'streaming', device: 'Tab', displayName: 'Desk tab', pairedId: PAIRED_A } });
    const dialog = page.getByRole('dialog', { name: 'Desk tab is connected' });
    await expect(dialog).toBeVisible();
    await expect(page.locator('#connected-ok')).toBeFocused();
    expect(await page.locator('.dialog-scrim').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(
      // #00000052 and #000000A3, as the browser rounds them.
      scheme === 'light' ? 'rgba(0, 0, 0, 0.32)' : 'rgba(0, 0, 0, 0.64)',
    );
    const motion = await dialog.evaluate((el) => ({
      sparkles: getComputedStyle(el.querySelector('.sw-sparkle')!).animationName,
      popIn: (el.querySelector('.sw-pop-in') as HTMLElement).style.transform,
    }));
    if (scheme === 'dark') expect(motion).toEqual({ sparkles: 'none', popIn: 'none' });
    else expect(motion.sparkles).toBe('sw-sparkle');
    await expectTabWraps(page, dialog);
    await page.locator('#connected-ok').click();
    await expect(dialog).toHaveCount(0);
    await expect.poll(() => logLines(page)).toContain('screen connected-dialog');
  });
}

test('a document: its pane takes focus, scrolls within the window less 240 pixels (at least 160), Tab wraps', async ({ page, openPreview }) => {
  await openPreview('?demo=devices');
  await expect(page.locator('[data-frame]')).toBeVisible();
  await page.evaluate(() =>
    (window as unknown as { __sidewellPreview: { view: { setState(s: unknown): void } } }).__sidewellPreview.view.setState({
      dialog: { kind: 'document', name: 'licence' },
    }),
  );
  const dialog = page.getByRole('dialog', { name: 'License agreement' });
  const pane = dialog.locator('#document-text');
  await expect(pane).toBeFocused();
  await expect(pane).toContainText('licence: shown here');
  expect(await pane.evaluate((el) => el.getBoundingClientRect().height)).toBe(640 - 240);
  await expectTabWraps(page, dialog);
  await page.setViewportSize({ width: 960, height: 300 });
  await expect.poll(() => pane.evaluate((el) => el.getBoundingClientRect().height)).toBe(160);
  await page.keyboard.press('Escape');
  await expect(dialog).toHaveCount(0);
});
