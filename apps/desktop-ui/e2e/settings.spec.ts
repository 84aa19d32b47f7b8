import type { Page } from '@playwright/test';
import { argsOf, baseState, emit, expect, invokeCount, logLines, test } from './support/fixtures';

const KEY_A = 'a1'.repeat(32);
const KEY_B = 'b2'.repeat(32);

function paired(key: string, name: string, extra: Record<string, unknown> = {}) {
  return { id: `forget:${key}`, name, fingerprint: 'AB CD', pairedAtUnix: 1_767_225_600, orientation: 'ask', followRotation: false, ...extra };
}

async function openSettings(page: Page) {
  await page.getByRole('tab', { name: 'Settings' }).click();
  await expect(page.getByRole('heading', { name: 'Settings', level: 2 })).toBeVisible();
}

const startSwitch = (page: Page) => page.getByRole('switch', { name: 'Start when I sign in' });

test('start at sign-in: disabled while unknown; a refused change shows what the system has and is logged', async ({ page, openApp }) => {
  await openApp({ state: baseState(), hold: ['start_at_sign_in', 'set_start_at_sign_in'] });
  await openSettings(page);
  await expect(startSwitch(page)).toBeDisabled();
  await expect(startSwitch(page)).toHaveAttribute('aria-checked', 'false');
  await page.evaluate(() => window.__fake.answer('start_at_sign_in', true));
  await expect(startSwitch(page)).toBeEnabled();
  await expect(startSwitch(page)).toHaveAttribute('aria-checked', 'true');

  await startSwitch(page).click();
  await expect.poll(() => argsOf(page, 'set_start_at_sign_in')).toEqual([{ enabled: false }]);
  await page.evaluate(() => window.__fake.answer('set_start_at_sign_in', false));
  // The page asks the system again and shows its answer, not the request.
  await expect.poll(() => invokeCount(page, 'start_at_sign_in')).toBe(2);
  await page.evaluate(() => window.__fake.answer('start_at_sign_in', true));
  await expect.poll(() => logLines(page)).toContain('start at sign-in off refused');
  await expect(startSwitch(page)).toHaveAttribute('aria-checked', 'true');
});

test('the language applies at once and is saved with the other settings; a refused save is logged', async ({ page, openApp }) => {
  await openApp({ state: baseState(), answers: { save_ui_settings: false } });
  await openSettings(page);
  // The group's name follows the language; it is the first group on the page.
  const languages = page.getByRole('radiogroup').first();
  await expect(languages).toHaveAccessibleName('Language');
  await expect(languages.getByRole('radio', { name: 'Same as macOS' })).toHaveAttribute('aria-checked', 'true');
  await expect(languages.getByRole('radio', { name: '繁體中文' })).toHaveAttribute('lang', 'zh-Hant');
  await languages.getByRole('radio', { name: 'Deutsch' }).click();
  await expect(page.locator('html')).toHaveAttribute('lang', 'de');
  await expect(page.getByRole('heading', { name: 'Einstellungen', level: 2 })).toBeVisible();
  // Only the chosen one takes Tab; an arrow key moves the choice on.
  await expect(languages.getByRole('radio', { name: 'Deutsch' })).toHaveAttribute('tabindex', '0');
  await page.keyboard.press('ArrowRight');
  await expect(page.locator('html')).toHaveAttribute('lang', 'fr');
  await expect(languages.getByRole('radio', { name: 'Français' })).toBeFocused();
  await expect
    .poll(() => argsOf(page, 'save_ui_settings'))
    .toEqual([
      { settings: { language: 'de', introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true } },
      { settings: { language: 'fr', introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true } },
    ]);
  await expect.poll(async () => (await logLines(page)).filter((l) => l === 'settings could not be saved').length).toBe(2);
  await expect(page.locator('html')).toHaveAttribute('lang', 'fr');
});

test('the window settings wait for the native side: shown and changed only once its answer is in', async ({ page, openApp }) => {
  await openApp({ state: baseState(), holdUiSettings: true, ui: { language: 'de', introductionCompletedVersion: 1, shareUsageData: false } });
  await openSettings(page);
  const usage = page.locator('section[aria-labelledby=settings-privacy-title]').getByRole('switch');
  const languages = page.getByRole('radiogroup').first();
  // Nothing the native side may not hold is shown, and nothing can be changed.
  await expect(usage).toBeDisabled();
  await expect(usage).toHaveAttribute('aria-checked', 'false');
  await expect(languages.getByRole('radio', { checked: true })).toHaveCount(0);
  await expect(languages.getByRole('radio').first()).toBeDisabled();
  await usage.click({ force: true });
  await page.evaluate(() => window.__fake.answerUiSettings());
  await expect(page.locator('html')).toHaveAttribute('lang', 'de');
  await expect(languages.getByRole('radio', { name: 'Deutsch' })).toHaveAttribute('aria-checked', 'true');
  await expect(usage).toBeEnabled();
  await expect(usage).toHaveAttribute('aria-checked', 'false');
  expect(await invokeCount(page, 'save_ui_settings')).toBe(0);

  await usage.click();
  await expect(usage).toHaveAttribute('aria-checked', 'true');
  await expect
    .poll(() => argsOf(page, 'save_ui_settings'))
    .toEqual([{ settings: { language: 'de', introductionCompletedVersion: 1, updateAutomatically: true, shareUsageData: true } }]);
});

test('Updates and Account are absent while the updater is off and no account view came; each shows once reported', async ({ page, openApp }) => {
  await openApp({ state: baseState(), answers: { update_check_now: 'upToDate' } });
  await openSettings(page);
  await expect(page.getByRole('heading', { name: 'Privacy' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Updates' })).toHaveCount(0);
  await expect(page.getByRole('heading', { name: 'Account' })).toHaveCount(0);

  await emit(page, 'sw-account', { backend: 'notConfigured', status: 'signedOut', email: null, error: null });
  await emit(page, 'sw-update', { state: 'idle' });
  await expect(page.getByRole('heading', { name: 'Updates' })).toBeVisible();
  await expect(page.getByRole('heading', { name: 'Account' })).toHaveCount(0);
  await page.getByRole('button', { name: 'Check now' }).click();
  await expect(page.getByText('KIVORA is up to date.')).toBeVisible();

  await emit(page, 'sw-account', { backend: 'firebase', status: 'signedOut', email: null, error: null });
  await expect(page.getByRole('heading', { name: 'Account' })).toBeVisible();
  const order = await page.locator('.settings-section h3').allInnerTexts();
  expect(order).toEqual(['General', 'Account', 'Updates', 'Privacy', 'Touch and pen', 'Paired devices', 'About']);
});

test('touch and pen is disabled before the first state and follows the states, not the press', async ({ page, openApp }) => {
  await openApp({ holdGetState: true });
  await openSettings(page);
  const input = page.getByRole('switch', { name: 'Use touch and pen on devices' });
  await expect(input).toBeDisabled();
  await emit(page, 'sw-state', baseState({ inputAllowed: false }));
  await expect(input).toBeEnabled();
  await expect(input).toHaveAttribute('aria-checked', 'false');
  await input.click();
  await expect.poll(() => argsOf(page, 'allow_input')).toEqual([{ allowed: true }]);
  await expect(input).toHaveAttribute('aria-checked', 'false');
  await emit(page, 'sw-state', baseState({ inputAllowed: true }));
  await expect(input).toHaveAttribute('aria-checked', 'true');
});

test('paired devices: favourites first, each control sends its command and shows the state until the next', async ({ page, openApp }) => {
  const state = baseState({
    paired: [
      paired(KEY_A, 'Studio tablet', { supportedVideo: ['h264'], video: 'av1' }),
      paired(KEY_B, 'Pixel 8', { favorite: true, frameRate: '30', followRotation: true }),
    ],
  });
  await openApp({ state });
  await openSettings(page);
  const blocks = page.getByRole('group');
  await expect(blocks).toHaveCount(2);
  await expect(blocks.nth(0)).toHaveAccessibleName('Pixel 8');
  await expect(blocks.nth(0).getByRole('heading')).toHaveText('★ Pixel 8');

  const studio = page.getByRole('group', { name: 'Studio tablet' });
  const video = studio.getByRole('radiogroup', { name: 'Video format for Studio tablet' });
  await expect(video.getByRole('radio')).toHaveText(['Automatic', 'H.264', 'AV1']);
  await video.getByRole('radio', { name: 'H.264' }).click();
  await studio.getByRole('radiogroup', { name: 'Orientation of Studio tablet' }).getByRole('radio', { name: 'Portrait' }).click();
  await studio.getByRole('switch', { name: 'Follow rotation on Studio tablet' }).click();
  await studio.getByRole('radiogroup', { name: 'Frame rate for Studio tablet' }).getByRole('radio', { name: '60 fps' }).click();
  await studio.getByRole('button', { name: 'Add Studio tablet to favorites' }).click();
  await page.getByRole('group', { name: 'Pixel 8' }).getByRole('button', { name: 'Remove Pixel 8 from favorites' }).click();

  const id = `forget:${KEY_A}`;
  await expect.poll(() => argsOf(page, 'set_device_video')).toEqual([{ id, value: 'h264' }]);
  expect(await argsOf(page, 'set_device_orientation')).toEqual([{ id, setting: 'portrait' }]);
  expect(await argsOf(page, 'set_follow_rotation')).toEqual([{ id, follow: true }]);
  expect(await argsOf(page, 'set_device_frame_rate')).toEqual([{ id, value: '60' }]);
  expect(await argsOf(page, 'set_favorite')).toEqual([
    { id, favorite: true },
    { id: `forget:${KEY_B}`, favorite: false },
  ]);
  // Nothing changed on the page before the state says so.
  await expect(video.getByRole('radio', { name: 'AV1' })).toHaveAttribute('aria-checked', 'true');
  await emit(page, 'sw-state', { ...state, paired: [paired(KEY_A, 'Studio tablet', { supportedVideo: ['h264'], video: 'h264' })] });
  await expect(video.getByRole('radio')).toHaveText(['Automatic', 'H.264']);
  await expect(video.getByRole('radio', { name: 'H.264' })).toHaveAttribute('aria-checked', 'true');

  await studio.getByRole('button', { name: 'Rename Studio tablet' }).click();
  await expect(page.getByRole('dialog')).toBeVisible();
});

test('without paired devices, the note and Pair a new device; About shows the version and opens the documents', async ({ page, openApp }) => {
  await openApp({ state: baseState(), documents: { licence: 'Copyright 2026 the KIVORA authors.' } });
  await openSettings(page);
  await expect(page.getByText('No paired devices yet.', { exact: false })).toBeVisible();
  await page.getByRole('region', { name: 'Paired devices' }).getByRole('button', { name: 'Pair a new device' }).click();
  await expect.poll(() => invokeCount(page, 'pair_new_device')).toBe(1);
  await expect(page.getByText('KIVORA version 0.1.2')).toBeVisible();
  await page.getByRole('button', { name: 'License agreement' }).click();
  await expect(page.getByRole('dialog', { name: 'License agreement' })).toContainText('Copyright 2026 the KIVORA authors.');
});

test.describe('the account area, with views sent as "sw-account"', () => {
  const view = (extra: Record<string, unknown>) => ({ backend: 'firebase', status: 'signedOut', email: null, error: null, ...extra });

  test('signed out: Enter sends the link without a password and signs in with one; answers show as errors until typing', async ({ page, openApp }) => {
    await openApp({ state: baseState(), answers: { account_sign_in_password: 'ok' } });
    await openSettings(page);
    await emit(page, 'sw-account', view({}));
    const email = page.getByRole('textbox', { name: 'Email' });
    await email.fill('me@kivora.example');
    await email.press('Enter');
    await expect.poll(() => argsOf(page, 'account_send_link')).toEqual([
      {
        email: 'me@kivora.example',
        title: 'KIVORA sign-in',
        done: 'You’re signed in. Close this page and go back to KIVORA.',
        refused: 'This link didn’t work. Go back to KIVORA and send a new one.',
      },
    ]);
    // The fake side answers "notConfigured".
    await expect(page.getByText('Sign-in isn’t available in this version yet.')).toBeVisible();
    await email.fill('me@kivora.example');
    await expect(page.getByText('Sign-in isn’t available in this version yet.')).toHaveCount(0);

    const password = page.getByLabel('Password', { exact: true });
    await expect(password).toHaveAttribute('type', 'password');
    await page.getByRole('button', { name: 'Show password' }).click();
    await expect(password).toHaveAttribute('type', 'text');
    await password.fill('secret');
    await email.press('Enter');
    await expect.poll(() => argsOf(page, 'account_sign_in_password')).toEqual([{ email: 'me@kivora.example', password: 'secret' }]);
    // A successful sign-in clears the password.
    await expect(password).toHaveValue('');
    expect(await logLines(page)).toEqual(['screen settings', 'account: the link was refused (notConfigured)']);
  });

  test('each status draws its own area', async ({ page, openApp }) => {
    await openApp({ state: baseState(), answers: { account_approve_code: 'ok', account_test_approve: true } });
    await openSettings(page);
    const area = page.getByRole('region', { name: 'Account' });
    const steps: [Record<string, unknown>, string][] = [
      [{ status: 'sending' }, 'Sending…'],
      [{ status: 'signingIn' }, 'Signing in…'],
      [{ status: 'linkSent', email: 'me@kivora.example' }, 'We sent a sign-in link to me@kivora.example.'],
      [{ status: 'linkApproved', email: null }, 'Sign in on this computer?'],
      [{ status: 'signedIn', email: 'me@kivora.example', notice: 'othersSignedOut' }, 'Your other devices are signed out.'],
    ];
    for (const [extra, shown] of steps) {
      await emit(page, 'sw-account', view(extra));
      await expect(area.getByText(shown, { exact: false }).first()).toBeVisible();
    }
    await emit(page, 'sw-account', view({ backend: 'fake', status: 'linkShown', link: { code: '482913', qr: 'https://kivora.example/link#t', expiresAtMs: 1 } }));
    await expect(area.getByText('482 913', { exact: true })).toBeVisible();
    await expect(area.getByRole('img', { name: 'QR code to sign in with your phone' })).toBeVisible();
    await area.getByRole('button', { name: 'Approve as a test' }).click();
    await expect(area.getByText('This sign-in is a test', { exact: false })).toBeVisible();

    await emit(page, 'sw-account', view({ status: 'signedIn', email: 'me@kivora.example' }));
    const code = area.getByRole('textbox', { name: 'Code' });
    await expect(code).toHaveAttribute('autocomplete', 'one-time-code');
    await code.fill('482913');
    await code.press('Enter');
    await expect.poll(() => argsOf(page, 'account_approve_code')).toEqual([{ code: '482913' }]);
    await expect(code).toHaveValue('');
    await area.getByRole('button', { name: 'Sign out', exact: true }).click();
    await expect
      .poll(() => logLines(page))
      .toEqual(['screen settings', 'account: test approval', 'account: approve a code', 'account: sign out']);
    expect(await invokeCount(page, 'account_sign_out')).toBe(1);
  });
});

test('each section starts at its top, not where the last one was scrolled to', async ({ page, openApp }) => {
  await openApp({ state: baseState() });
  await page.getByRole('tab', { name: 'Settings' }).click();
  const panel = page.locator('#section-panel');
  await page.getByText('About', { exact: true }).scrollIntoViewIfNeeded();
  expect(await panel.evaluate((el) => el.scrollTop)).toBeGreaterThan(0);
  await page.getByRole('tab', { name: 'Help' }).click();
  await expect(page.getByRole('heading', { name: 'Help' })).toBeVisible();
  expect(await panel.evaluate((el) => el.scrollTop)).toBe(0);
});
