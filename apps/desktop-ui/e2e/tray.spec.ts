import { readFileSync } from 'node:fs';
import { argsOf, baseState, emit, expect, invokeCount, test } from './support/fixtures';

const german = JSON.parse(readFileSync(new URL('../src/locales/de.json', import.meta.url), 'utf8'));

test('the tray words go out when they change: two identical redraws send update_tray once', async ({ page, openApp }) => {
  const ready = baseState();
  await openApp({ state: ready });
  await expect.poll(async () => (await argsOf(page, 'update_tray')).at(-1)?.tooltip).toBe('KIVORA: ready');
  const sent = await invokeCount(page, 'update_tray');
  await emit(page, 'sw-state', ready);
  await emit(page, 'sw-state', ready);
  const streaming = baseState({
    session: { state: 'streaming', device: 'Tab', pairedId: `forget:${'a1'.repeat(32)}`, orientation: 'landscape', canDisconnect: true },
    paired: [{ id: `forget:${'a1'.repeat(32)}`, name: 'Tab', fingerprint: 'x', pairedAtUnix: 1, orientation: 'ask', followRotation: false }],
  });
  await emit(page, 'sw-state', streaming);
  await expect.poll(() => invokeCount(page, 'update_tray')).toBe(sent + 1);
  expect((await argsOf(page, 'update_tray')).at(-1)).toEqual({
    tooltip: 'KIVORA: connected to Tab',
    open: 'Open KIVORA',
    disconnect: 'Disconnect',
    disconnectEnabled: true,
    turn: 'Turn to portrait',
    turnId: `forget:${'a1'.repeat(32)}`,
    turnTo: 'portrait',
    quit: 'Quit',
    update: null,
  });
});

test('notifications wait for the UI settings, then come out in order in the chosen language', async ({ page, openApp }) => {
  await openApp({
    state: baseState(),
    holdUiSettings: true,
    ui: { language: 'de' },
    held: [{ kind: 'paired', device: 'Tab' }],
  });
  await expect.poll(() => invokeCount(page, 'ready')).toBe(1);
  await emit(page, 'sw-notification', { kind: 'wrongCode', device: 'Tab', attemptsLeft: 0 });
  await emit(page, 'sw-notification', { kind: 'custom', title: 'Own <b>title</b>', text: '{{code}}' });
  expect(await invokeCount(page, 'notify')).toBe(0);
  await page.evaluate(() => window.__fake.answerUiSettings());
  const fill = (s: string) => s.replaceAll('{{device}}', 'Tab');
  await expect
    .poll(() => argsOf(page, 'notify'))
    .toEqual([
      { title: fill(german.desktop.notification.paired.title), body: fill(german.desktop.notification.paired.body) },
      { title: fill(german.shared.problem.wrongCode.title), body: fill(german.shared.problem.wrongCode.message) },
      { title: 'Own <b>title</b>', body: '{{code}}' },
    ]);
  // The page itself now speaks German too, and so does the tray.
  await expect.poll(async () => (await argsOf(page, 'update_tray')).at(-1)?.quit).toBe(german.desktop.tray.quit);
  await expect(page.getByRole('heading', { name: german.desktop.devices.title, level: 2 })).toBeVisible();
});
