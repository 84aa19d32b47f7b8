import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { DEMO_STATES } from '../src/preview/demo-states';
import { emit, expect, test } from './support/fixtures';
import { expectNothingOverflows, overflowProblems } from './support/overflow';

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

const DOCUMENTS = {
  licence: 'Copyright 2026 the KIVORA authors. All rights reserved.',
  notices: 'KIVORA uses open-source software.\n\npreact (MIT)\nzod (MIT)\nzustand (MIT)',
};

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

const KEY_D = 'd4'.repeat(32);

/** A paired device that is not nearby. */
const AWAY = {
  id: `forget:${KEY_D}`,
  name: 'Surface Go 3',
  nickname: 'Küchentablet',
  fingerprint: 'D4E5 F6A7 B8C9',
  pairedAtUnix: 1_767_225_600,
  orientation: 'ask',
  followRotation: false,
  model: 'Surface Go 3',
  panelWidth: 1920,
  panelHeight: 1280,
  lastConnectedUnix: 1_767_312_000,
  lastLink: 'usb',
} as const;

/** Every kind of nearby row, a paired device away, on a public network. */
const NEARBY = { ...DEMO_STATES.publicNetwork, paired: [...DEMO_STATES.publicNetwork.paired, AWAY] };
const STREAMING_DEMO = { ...NEARBY, session: DEMO_STATES.streaming.session };
const TWO_SESSIONS = {
  ...STREAMING_DEMO,
  otherSessions: [
    {
      state: 'failed',
      device: 'Pixel 8',
      pairedId: `forget:${'b2'.repeat(32)}`,
      link: 'wifi',
      problem: { kind: 'keyChanged', deviceIsOlder: null },
      canDisconnect: false,
    },
  ],
};
/** Pixel 8 has never been connected: its first stream is celebrated. */
const FIRST_STREAM = {
  ...NEARBY,
  session: { state: 'streaming', device: 'Pixel 8', pairedId: `forget:${'b2'.repeat(32)}`, link: 'wifi', canDisconnect: true },
};

const ACCOUNT = { backend: 'firebase', status: 'signedOut', email: null, error: null };
const ACCOUNT_VIEWS = [
  ['link-sent', { ...ACCOUNT, status: 'linkSent', email: 'jemand@kivora.example' }],
  ['link-approved', { ...ACCOUNT, status: 'linkApproved' }],
  ['link-shown', { ...ACCOUNT, backend: 'fake', status: 'linkShown', link: { code: '482913', qr: 'https://kivora.example/link#t', expiresAtMs: 1 } }],
  ['signed-in', { ...ACCOUNT, status: 'signedIn', email: 'jemand@kivora.example', notice: 'othersSignedOut' }],
] as const;
/** What shows once each account view is drawn. */
const ACCOUNT_READY: Record<(typeof ACCOUNT_VIEWS)[number][0], string> = {
  'link-sent': 'text=jemand@kivora.example',
  'link-approved': 'button.sw-button--outlined',
  'link-shown': '[role=img]',
  'signed-in': 'input[autocomplete=one-time-code]',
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
        documents: DOCUMENTS,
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
      // An engine that can only mirror on Windows puts the repair step next; the fake's repair tool is missing.
      await emit(page, 'sw-state', { ...A_STATE, engine: { state: 'ready', mode: 'mirror', line: 'Bereit' } });
      await page.keyboard.press('Enter');
      await expect(heading).toHaveText(say('shared.problem.driverMissing.title'));
      await shot('intro-repair', '.introduction');
      await page.keyboard.press('Enter');
      await expect(page.getByRole('alert')).toContainText(say('desktop.intro.repair.failed.title'));
      await shot('intro-repair-failed', '.introduction');
      await page.getByRole('button', { name: say('desktop.intro.repair.notNow') }).click();
      await emit(page, 'sw-state', A_STATE);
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
      for (const doc of ['licence', 'notices'] as const) {
        await page.getByRole('button', { name: say(`desktop.settings.about.${doc}`) }).click();
        await expect(page.locator('#document-text')).toContainText('KIVORA');
        await shot(`dialog-${doc}`, '[role=dialog]');
        await page.keyboard.press('Escape');
        await expect(page.getByRole('dialog')).toHaveCount(0);
      }
      await emit(page, 'sw-state', { ...STREAMING, pairing: { code: '123456', forDevice: null } });
      await expect(page.locator('#pairing-cancel')).toBeVisible();
      await shot('dialog-pairing', '[role=dialog]');
      await page.keyboard.press('Escape');
      await emit(page, 'sw-state', { ...STREAMING, orientationPrompt: { id: KEY_A, device: 'Galaxy Tab S9', question: '' } });
      await expect(page.locator('#orientation-landscape')).toBeVisible();
      await shot('dialog-orientation', '[role=dialog]');
    });

    test(`every state of the devices page, the account and the other dialogs in ${lang}`, async ({ page, openApp }) => {
      const say = (key: string) => catalogText(lang, key);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await openApp({ state: NEARBY, info: { osName: 'windows', osBuild: 22631, os: 'Windows 11 Pro', firstRelease: false }, documents: DOCUMENTS });
      const shot = async (name: string, box: string) => {
        await expectNothingOverflows(page, box);
        await page.screenshot({ path: join(dir, `${name}-${lang}.png`) });
      };
      // A long section scrolls within the frame; its picture is taken in a
      // window as tall as the section (the width, and so the wrapping, stay).
      const tallShot = async (name: string) => {
        await expectNothingOverflows(page, '[data-frame]');
        const height = await page.locator('.section-panel').evaluate((el) => el.scrollHeight);
        await page.setViewportSize({ width: 960, height: Math.max(640, height) });
        await expectNothingOverflows(page, '[data-frame]');
        await page.screenshot({ path: join(dir, `${name}-${lang}.png`) });
        await page.setViewportSize({ width: 960, height: 640 });
      };
      const row = (name: string) => page.getByRole('listitem', { name: new RegExp(`^${name}, `) });
      const closeDialog = async () => {
        await page.keyboard.press('Escape');
        await expect(page.getByRole('dialog')).toHaveCount(0);
      };

      // Every kind of nearby row, the public network and a waiting update.
      await expect(row('Xiaomi Pad 6')).toBeVisible();
      await emit(page, 'sw-update', { state: 'ready', version: '2.1', notes: '' });
      await expect(page.getByRole('button', { name: say('desktop.update.ready.restart') })).toBeVisible();
      await tallShot('devices-nearby');

      // The message dialogs: how to allow the cable, and a repair whose tool is missing.
      await row('Moto G').getByRole('button').click();
      await expect(page.getByRole('dialog')).toBeVisible();
      await shot('dialog-message-usb', '[role=dialog]');
      await closeDialog();
      await row('OnePlus Pad').getByRole('button', { name: say('shared.problem.repair.label') }).click();
      await expect(page.getByRole('dialog')).toContainText(say('desktop.repair.missing'));
      await shot('dialog-message-repair', '[role=dialog]');
      await closeDialog();

      // A paired device away: its details in the row, then in their dialog.
      const away = row(AWAY.nickname);
      await away.getByRole('button', { name: say('desktop.paired.showDetails') }).click();
      const more = away.getByRole('button', { name: say('desktop.paired.connectionDetails') });
      await expect(more).toBeVisible();
      await tallShot('devices-paired-details');
      await more.click();
      await expect(page.getByRole('dialog').locator('dd').first()).toBeVisible();
      await shot('dialog-details', '[role=dialog]');
      await closeDialog();

      // Streaming with no room for another device: connecting asks to replace.
      await emit(page, 'sw-state', { ...STREAMING_DEMO, maxDevices: 1 });
      await expect(page.getByRole('article', { name: 'Studio tablet' })).toBeVisible();
      await tallShot('devices-streaming-full');
      await page.locator('#connect-0').click();
      await expect(page.getByRole('dialog')).toContainText(say('desktop.replace.confirm'));
      await shot('dialog-replace', '[role=dialog]');
      await closeDialog();

      // A second session whose device failed with a problem.
      await emit(page, 'sw-state', TWO_SESSIONS);
      await expect(page.getByRole('article', { name: 'Pixel 8' })).toContainText(say('shared.problem.keyChanged.title').replace('{{device}}', 'Pixel 8'));
      await tallShot('devices-two-sessions');

      // The first stream of a device is celebrated.
      await emit(page, 'sw-state', NEARBY);
      await expect(page.getByRole('article')).toHaveCount(0);
      await emit(page, 'sw-state', FIRST_STREAM);
      await expect(page.locator('#connected-ok')).toBeVisible();
      await shot('dialog-connected', '[role=dialog]');
      await page.locator('#connected-ok').click();
      await expect(page.getByRole('dialog')).toHaveCount(0);

      // The engine failed; then nothing nearby and nothing paired, each seen from the top.
      await page.locator('.section-panel').evaluate((el) => el.scrollTo(0, 0));
      await emit(page, 'sw-state', DEMO_STATES.failed);
      await expect(page.getByText(say('desktop.problem.engineStartFailed.title'))).toBeVisible();
      await expect(page.locator('#pair-new-device')).toBeDisabled();
      await shot('devices-failed', '[data-frame]');
      await emit(page, 'sw-state', DEMO_STATES.empty);
      await expect(page.locator('#empty-title')).toHaveText(say('desktop.devices.empty.title'));
      await shot('devices-empty', '[data-frame]');

      // Settings with the updater on and an account backend: the account's states.
      await emit(page, 'sw-state', NEARBY);
      await emit(page, 'sw-update', { state: 'idle' });
      await emit(page, 'sw-account', { backend: 'firebase', status: 'signedOut', email: null, error: null });
      await page.getByRole('tab').nth(1).click();
      await expect(page.locator('#settings-updates-title')).toBeVisible();
      await expect(page.locator('#settings-account-title')).toBeVisible();
      await tallShot('settings-full');
      const account = page.locator('section[aria-labelledby=settings-account-title]');
      for (const [name, view] of ACCOUNT_VIEWS) {
        await emit(page, 'sw-account', view);
        await expect(account.locator(ACCOUNT_READY[name]).first()).toBeVisible();
        await account.scrollIntoViewIfNeeded();
        await shot(`settings-account-${name}`, '[data-frame]');
      }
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

test('the overflow check finds text cut across or below, and lets a scrolling region be taller', async ({ page }) => {
  await page.setContent(`
    <div class="box" style="width: 200px">
      <p id="cut" style="height: 20px; overflow: hidden">one line<br>a second line, cut off</p>
      <p id="clamped" style="display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 1; overflow: hidden">one line<br>a second line</p>
      <p id="wide" style="white-space: nowrap">a line far too long to stay inside two hundred pixels</p>
      <p id="scrolls" style="height: 20px; overflow-y: auto">one line<br>a second line to scroll to</p>
      <p id="fits" style="height: 60px; overflow: hidden">one line</p>
    </div>`);
  const found = await overflowProblems(page, '.box');
  expect(found.map((line) => line.replace(/ “[^]*/, ''))).toEqual(['clipped: div.box', 'cut off below: p', 'cut off below: p', 'clipped: p']);
});
