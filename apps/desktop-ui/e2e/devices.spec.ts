import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { argsOf, baseState, emit, expect, invokeCount, logLines, test } from './support/fixtures';

const KEY_A = 'a1'.repeat(32);
const KEY_B = 'b2'.repeat(32);

function device(name: string, extra: Record<string, unknown> = {}) {
  return { id: `connect:net:${name.length}${name.charCodeAt(0)}`, name, link: 'wifi', canConnect: true, ...extra };
}

function paired(key: string, name: string, extra: Record<string, unknown> = {}) {
  return { id: `forget:${key}`, name, fingerprint: 'AB CD', pairedAtUnix: 1_767_225_600, orientation: 'ask', followRotation: false, ...extra };
}

async function show(page: Page, state: Record<string, unknown>, waitFor: string) {
  await emit(page, 'sw-state', state);
  await expect(page.getByText(waitFor, { exact: true }).first()).toBeVisible();
}

test('before the first state only the loading indicator shows; Arrange displays comes with the state', async ({ page, openApp }) => {
  await openApp({ holdGetState: true });
  await expect(page.getByRole('progressbar', { name: 'Starting KIVORA…' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Search again' })).toBeEnabled();
  await expect(page.getByRole('button', { name: 'Pair a new device' })).toBeEnabled();
  await expect(page.locator('#arrange-displays')).toHaveCount(0);
  await expect(page.getByRole('heading', { name: 'Nearby', exact: true })).toHaveCount(0);

  await page.evaluate((s) => window.__fake.answerGetState(s), baseState({ devices: [device('Tab')] }));
  await expect(page.getByRole('listitem', { name: /^Tab, / })).toBeVisible();
  await expect(page.getByRole('progressbar', { name: 'Starting KIVORA…' })).toHaveCount(0);
  await page.locator('#arrange-displays').click();
  await page.locator('#pair-new-device').click();
  await page.getByRole('button', { name: 'Search again' }).click();
  await expect.poll(() => logLines(page)).toContain('display settings opened');
  expect(await invokeCount(page, 'open_display_settings')).toBe(1);
  expect(await invokeCount(page, 'pair_new_device')).toBe(1);
  expect(await invokeCount(page, 'refresh')).toBe(1);
});

test('a failed engine: its banner first, Search again and Pair disabled, the nearby section only with rows', async ({ page, openApp }) => {
  const failed = { state: 'failed', note: `KIVORA\n\n   is already\trunning ${'x'.repeat(400)}`, problem: { kind: 'portInUse' } };
  await openApp({ state: baseState({ engine: failed, devices: [device('Tab')], paired: [paired(KEY_A, 'Away')] }) });
  const banner = page.getByRole('alert');
  await expect(banner).toContainText('KIVORA can’t start');
  await expect(banner).toHaveAttribute('aria-live', 'polite');
  expect(await page.locator('.devices-content').evaluate((el) => el.firstElementChild?.getAttribute('role'))).toBe('alert');
  const note = await banner.locator('.banner-detail').textContent();
  expect(note).toBe(`KIVORA is already running ${'x'.repeat(400)}`.slice(0, 300));
  await expect(page.getByRole('button', { name: 'Search again' })).toBeDisabled();
  await expect(page.getByRole('button', { name: 'Pair a new device' })).toBeDisabled();
  await expect(page.getByRole('heading', { name: 'Nearby', exact: true })).toBeVisible();

  await show(page, baseState({ engine: failed, paired: [paired(KEY_A, 'Away')] }), 'Away');
  await expect(page.getByRole('heading', { name: 'Nearby', exact: true })).toHaveCount(0);
  await expect(page.getByRole('heading', { name: 'Paired, not nearby' })).toBeVisible();
  await banner.getByRole('button', { name: 'Try again' }).click();
  await expect.poll(() => invokeCount(page, 'refresh')).toBe(1);
});

test('the rail: only the chosen tab takes Tab; arrows wrap, Home and End jump; each choice is logged', async ({ page, openApp }) => {
  await openApp({ state: baseState() });
  const tab = (name: string) => page.getByRole('tab', { name });
  await expect(tab('Devices')).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByRole('tablist', { name: 'Sections' })).toHaveAttribute('aria-orientation', 'vertical');
  expect(await page.getByRole('tab').evaluateAll((els) => els.map((e) => e.getAttribute('tabindex')))).toEqual(['0', '-1', '-1']);
  await tab('Devices').focus();
  const steps: [string, string][] = [
    ['ArrowDown', 'Settings'],
    ['ArrowRight', 'Help'],
    ['ArrowDown', 'Devices'],
    ['ArrowUp', 'Help'],
    ['ArrowLeft', 'Settings'],
    ['Home', 'Devices'],
    ['End', 'Help'],
  ];
  for (const [key, name] of steps) {
    await page.keyboard.press(key);
    await expect(tab(name)).toBeFocused();
    await expect(tab(name)).toHaveAttribute('aria-selected', 'true');
    await expect(page.getByRole('tabpanel', { name })).toBeVisible();
  }
  await tab('Devices').click();
  await expect(page.getByRole('heading', { name: 'Devices', level: 2 })).toBeVisible();
  await expect
    .poll(() => logLines(page))
    .toEqual(['screen settings', 'screen help', 'screen devices', 'screen help', 'screen settings', 'screen devices', 'screen help', 'screen devices']);
});

test('rows alternate shades and round only the outer corners; a paired row’s details show on toggle, hover or focus', async ({ page, openApp }) => {
  await openApp({
    state: baseState({
      devices: [device('One'), device('Two'), device('Three')],
      paired: [
        paired(KEY_A, 'Plain'),
        paired(KEY_B, 'Known', { model: 'SM-X710', panelWidth: 2560, panelHeight: 1600, lastConnectedUnix: 1_767_312_000, lastLink: 'wifi' }),
      ],
    }),
  });
  const nearby = page.getByRole('list', { name: 'Nearby', exact: true }).getByRole('listitem');
  await expect(nearby).toHaveCount(3);
  const looks = await nearby.evaluateAll((els) =>
    els.map((e) => {
      const s = getComputedStyle(e);
      return [s.backgroundColor, s.borderTopLeftRadius, s.borderBottomLeftRadius];
    }),
  );
  expect(looks).toEqual([
    ['rgb(255, 255, 255)', '20px', '4px'],
    ['rgb(240, 244, 248)', '4px', '4px'],
    ['rgb(255, 255, 255)', '4px', '20px'],
  ]);

  const plain = page.getByRole('listitem', { name: 'Plain, Paired · Never connected' });
  const known = page.getByRole('listitem', { name: /^Known, Paired · Last connected / });
  await expect(plain.getByText('Never connected', { exact: true })).toHaveCount(0);
  await plain.getByRole('button', { name: 'Details of Plain' }).click();
  await expect(plain.getByRole('button', { name: 'Details of Plain' })).toHaveAttribute('aria-expanded', 'true');
  // Without model, panel and last link only the never-connected line and the button show.
  expect(await plain.locator('.paired-details > .sw-text').allInnerTexts()).toEqual(['Never connected']);
  await expect(plain.getByRole('button', { name: 'Connection details for Plain' })).toBeVisible();
  await page.mouse.move(0, 0);
  await known.hover();
  expect(await known.locator('.paired-details > .sw-text').allInnerTexts()).toEqual([
    'Model: SM-X710',
    'Screen: 2560 × 1600',
    expect.stringMatching(/^Last connected: /),
    'Connected over: Wi-Fi',
  ]);
  await page.mouse.move(0, 0);
  await expect(known.locator('.paired-details')).toHaveCount(0);
  await known.getByRole('button', { name: 'Rename Known' }).focus();
  await expect(known.locator('.paired-details')).toBeVisible();
  await known.getByRole('button', { name: 'Mark Known as a favorite' }).click();
  await expect.poll(() => argsOf(page, 'set_favorite')).toEqual([{ id: `forget:${KEY_B}`, favorite: true }]);
});

test('a refused connect logs only its link; with every place taken Connect asks first', async ({ page, openApp }) => {
  const streaming = (maxDevices: number) =>
    baseState({
      maxDevices,
      session: { state: 'streaming', device: 'Main tab', pairedId: `forget:${KEY_A}`, link: 'wifi', canDisconnect: true },
      otherSessions: [{ state: 'streaming', device: 'Phone', pairedId: `forget:${KEY_B}` }],
      devices: [device('Third', { id: 'connect:net:third' })],
      paired: [paired(KEY_A, 'Main tab'), paired(KEY_B, 'Phone')],
    });
  await openApp({ state: streaming(3), hold: ['connect'] });
  const third = page.getByRole('listitem', { name: /^Third, / });
  await third.getByRole('button', { name: 'Connect Third over Wi-Fi' }).click();
  await page.evaluate(() => window.__fake.answer('connect', false));
  await expect.poll(() => logLines(page)).toEqual(['connect refused for net']);
  expect(await argsOf(page, 'connect')).toEqual([{ id: 'connect:net:third' }]);
  // The row says why, until the next press.
  const why = third.getByRole('alert');
  await expect(why).toContainText('This computer isn’t ready to connect yet. Wait a moment, then connect again. If it keeps happening, restart KIVORA.');
  await third.getByRole('button', { name: 'Connect Third over Wi-Fi' }).click();
  await expect(why).toHaveCount(0);
  await page.evaluate(() => window.__fake.answer('connect', true));
  await expect.poll(() => argsOf(page, 'connect')).toHaveLength(2);
  await expect(why).toHaveCount(0);

  await show(page, streaming(2), 'Third');
  await page.locator('#connect-0').click();
  const dialog = page.getByRole('dialog', { name: 'Replace Main tab with Third?' });
  await expect(dialog).toContainText('To keep Main tab, cancel and disconnect another device instead.');
  await page.locator('#replace-confirm').click();
  await expect(dialog).toHaveCount(0);
  await expect.poll(() => argsOf(page, 'connect')).toHaveLength(3);
});

test('a row with a plain problem shows the problem and what to do about it', async ({ page, openApp }) => {
  await openApp({ state: baseState({ devices: [device('Old app', { canConnect: false, problem: 'versionMismatch' })] }) });
  const row = page.getByRole('listitem', { name: 'Old app, Wi-Fi · Update KIVORA on Old app' });
  await expect(row).toBeVisible();
  await expect(row).toContainText(
    'It runs an older version and can’t connect to this computer. On the device, download the new version from download.kivora.example, then connect again.',
  );
  await expect(row.getByRole('button')).toHaveCount(0);
});

// The engine's own golden start failure, as the desktop publishes it: with
// no host name, the engine never having run.
const START_FAILURE = {
  ...JSON.parse(readFileSync(join(import.meta.dirname, '../../../libs/host_app/testdata/app_state_start_failure.json'), 'utf8')),
  hostName: '',
};

test('an engine that did not start says so and what to do, offers the log and nothing that needs the engine', async ({ page, openApp }) => {
  await openApp({ state: START_FAILURE });
  const banner = page.getByRole('alert');
  await expect(banner).toContainText('KIVORA couldn’t start');
  await expect(banner).toContainText('Another copy of KIVORA may already be running on this computer: quit it, then open KIVORA again.');
  await expect(banner.locator('.banner-detail')).toHaveText('KIVORA is already running');
  await expect(page.locator('.devices-content')).not.toContainText('tries again');
  // No device advice: nothing is searching.
  await expect(page.locator('#empty-title')).toHaveCount(0);
  await expect(page.locator('.devices-content')).not.toContainText('Open KIVORA on your tablet');
  await expect(page.getByRole('heading', { name: 'Nearby', exact: true })).toHaveCount(0);
  await expect(page.getByRole('button', { name: 'Search again' })).toBeDisabled();
  await expect(page.getByRole('button', { name: 'Try again' })).toHaveCount(0);
  await banner.getByRole('button', { name: 'Open log folder' }).click();
  await expect.poll(() => invokeCount(page, 'open_log_folder')).toBe(1);
  expect(await invokeCount(page, 'refresh')).toBe(0);
});

test('hostile names are drawn as they stand, clip without breaking the layout and reach the shell unchanged', async ({ page, openApp }) => {
  const names = ['<img src=x onerror="window.__hit=1">', '{{code}}', `W${'i'.repeat(299)}`, '\u202Eexe.txt', '   '];
  const long = names[2]!;
  await openApp({
    state: baseState({
      session: { state: 'streaming', device: long, link: 'wifi', canDisconnect: true },
      devices: names.map((n, i) => ({ id: `connect:net:${i}`, name: n, link: 'wifi', canConnect: true })),
      paired: [paired(KEY_A, 'x', { nickname: names[0] })],
    }),
  });
  for (const n of names.slice(0, 4)) await expect(page.getByText(n, { exact: true }).first()).toBeAttached();
  await expect(page.getByRole('listitem', { name: /^Android device, / })).toBeVisible();
  expect(await page.locator('[data-frame] img').count()).toBe(0);
  expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
  // Nothing sticks out of the section: no horizontal scrolling anywhere.
  const overflow = await page.evaluate(() =>
    [document.documentElement, document.querySelector('.section-panel')!].map((el) => el.scrollWidth - el.clientWidth),
  );
  expect(overflow).toEqual([0, 0]);

  await expect.poll(async () => (await argsOf(page, 'update_tray')).at(-1)?.tooltip).toBe(`KIVORA: connected to ${long}`.slice(0, 126) + '…');
  await emit(page, 'sw-notification', { kind: 'connected', device: names[0], link: 'wifi' });
  await emit(page, 'sw-notification', { kind: 'custom', title: names[1], text: names[3] });
  await expect
    .poll(() => argsOf(page, 'notify'))
    .toEqual([
      { title: `Connected to ${names[0]}`, body: 'Extra monitor · Connected by Wi-Fi' },
      { title: names[1], body: names[3] },
    ]);
});

test('a problem on the main card runs its action; a card’s buttons act on its session', async ({ page, openApp }) => {
  await openApp({
    info: { osName: 'windows', osBuild: 22631, firstRelease: false },
    state: baseState({
      session: { state: 'failed', device: 'Tab', pairedId: `forget:${KEY_A}`, link: 'wifi', problem: { kind: 'firewall' }, canDisconnect: true },
      otherSessions: [{ state: 'streaming', device: 'Phone', pairedId: `forget:${KEY_B}`, canDisconnect: true }],
      paired: [paired(KEY_A, 'Tab'), paired(KEY_B, 'Phone')],
      network: { name: 'Cafe', category: 'public' },
    }),
  });
  const card = page.getByRole('article', { name: 'Tab' });
  await expect(card.getByRole('alert')).toContainText('Windows Firewall is blocking KIVORA');
  await card.getByRole('button', { name: 'Open network settings' }).click();
  await page.locator('#session-disconnect').click();
  await page.locator('#session-disconnect-1').click();
  await expect.poll(() => invokeCount(page, 'open_network_settings')).toBe(1);
  await expect.poll(() => argsOf(page, 'disconnect_device')).toEqual([{ id: `forget:${KEY_B}` }]);
  expect(await invokeCount(page, 'disconnect')).toBe(1);
  expect(await logLines(page)).toEqual(['network settings opened']);
  // The public network's own banner is a status, never disabled.
  await expect(page.getByRole('status').filter({ hasText: 'Wi-Fi connections are blocked on this network' })).toBeVisible();
});

test('the update banner: a press runs once and shows busy; its answer stays until the update view changes', async ({ page, openApp }) => {
  const ready = (version: string) => ({ state: 'ready', version, notes: '' });
  await openApp({ state: baseState(), answers: { update_state: JSON.stringify(ready('2.0')) }, hold: ['update_install'] });
  const banner = page.getByRole('status').filter({ hasText: 'KIVORA 2.0 is ready' });
  await expect(banner).toContainText('Restart KIVORA to install it.');
  await expect(banner.locator('[data-icon="info"]')).toBeAttached();
  await banner.getByRole('button', { name: 'Restart to update' }).click();
  const busy = banner.getByRole('button', { name: 'Restart to update' });
  await expect(busy).toBeDisabled();
  await expect(busy).toHaveAttribute('aria-busy', 'true');
  expect(await argsOf(page, 'update_install')).toEqual([{ from: 'button' }]);

  await page.evaluate(() => window.__fake.answer('update_install', 'afterDisconnect'));
  await expect(banner).toContainText('Disconnect your devices first: updating closes the extra monitor.');
  await expect(banner.locator('[data-icon="warning"]')).toBeAttached();
  await expect(banner.getByRole('button', { name: 'Restart to update' })).toBeEnabled();

  await emit(page, 'sw-update', ready('2.1'));
  const next = page.getByRole('status').filter({ hasText: 'KIVORA 2.1 is ready' });
  await expect(next).toContainText('Restart KIVORA to install it.');
  await expect(next.locator('[data-icon="info"]')).toBeAttached();

  await emit(page, 'sw-update', { state: 'updated', version: '2.1' });
  await page.getByRole('status').filter({ hasText: 'Updated to KIVORA 2.1' }).getByRole('button', { name: 'Close' }).click();
  await expect(page.getByText('Updated to KIVORA 2.1')).toHaveCount(0);
  await emit(page, 'sw-update', { state: 'notInstalled', version: '2.2', log: '/var/log/setup-2.2.log' });
  await expect(page.getByRole('status').filter({ hasText: 'KIVORA 2.2 didn’t install' })).toContainText('/var/log/setup-2.2.log');
  expect(await invokeCount(page, 'update_install')).toBe(1);
});

test('one repair or cable job at a time: the running one shows its busy text, the others wait disabled', async ({ page, openApp }) => {
  await openApp({
    info: { osName: 'windows', osBuild: 22631, firstRelease: false },
    hold: ['bind_usb_device'],
    state: baseState({
      devices: [
        device('Cable tab', { id: 'connect:usb:C1', link: 'usb', canConnect: false, action: 'useCable' }),
        device('Broken', { id: 'connect:usb:B1', link: 'usb', canConnect: false, action: 'repair', fileTransferOff: true }),
      ],
    }),
  });
  await expect(page.getByText('The cable needs a one-time setup.', { exact: false })).toBeVisible();
  await page.getByRole('button', { name: 'Set up Cable tab for the cable' }).click();
  await expect(page.getByRole('progressbar', { name: 'Setting up Cable tab for the cable' })).toBeVisible();
  await expect(page.getByRole('button', { name: 'Repair KIVORA to connect Broken' })).toBeDisabled();
  await expect(page.getByRole('button', { name: 'Give file transfer back to Broken' })).toBeDisabled();
  expect(await argsOf(page, 'bind_usb_device')).toEqual([{ id: 'connect:usb:C1' }]);

  await page.evaluate(() => window.__fake.answer('bind_usb_device', 'done'));
  const dialog = page.getByRole('dialog', { name: 'Set up Cable tab for the cable' });
  await expect(dialog).toContainText('The cable setup for Cable tab is done. Choose Connect (USB) to connect.');
  await dialog.getByRole('button', { name: 'Close' }).click();
  await expect(page.getByRole('button', { name: 'Repair KIVORA to connect Broken' })).toBeEnabled();
  await page.getByRole('button', { name: 'Repair KIVORA to connect Broken' }).click();
  await expect(page.getByRole('dialog', { name: 'Repair KIVORA' })).toContainText('The repair tool is missing.');
  expect(await logLines(page)).toEqual(['cable setup started', 'cable setup done', 'repair started (devices)', 'repair missing']);
});
