import { describe, expect, test } from 'vitest';
import { notificationSchema, updateViewSchema } from '../bridge/schemas';
import { KEY_A, paired, session, stateOf, show } from '../devices/testing';
import { NO_MEMORY } from '../dialogs/engine-dialog';
import type { Wording } from '../i18n/words';
import { clampTooltip, notificationWords, resolveTray, TOOLTIP_MAX, trayWords } from './words';


const PAIRED = `forget:${KEY_A}`;
const PROMPT = { id: KEY_A, device: 'Tab' };

describe('the tooltip, first match wins', () => {
  test.each([
    ['no state yet', null, NO_MEMORY, 'desktop.tray.tooltip.starting'],
    [
      'a code for a named device, named as the session names it',
      { pairing: { code: '123456', forDevice: 'tab-1' }, session: session('pairing', { device: 'tab-1', displayName: 'Desk tab' }), orientationPrompt: PROMPT },
      NO_MEMORY,
      "desktop.tray.tooltip.pairing{device='Desk tab'}",
    ],
    [
      'a code for a device the session does not name',
      { pairing: { code: '123456', forDevice: ' Phone ' }, engine: { state: 'failed' } },
      NO_MEMORY,
      "desktop.tray.tooltip.pairing{device='Phone'}",
    ],
    ['a code for a new device', { pairing: { code: '123456' } }, NO_MEMORY, 'desktop.tray.tooltip.pairingNewDevice'],
    [
      'a cancelled code lets the question through',
      { pairing: { code: '123456' }, orientationPrompt: PROMPT },
      { cancelledCode: '123456', dismissedPrompt: null },
      'desktop.tray.tooltip.orientation',
    ],
    [
      'a question put off is not asked',
      { orientationPrompt: PROMPT, session: session('streaming', { device: 'Tab' }) },
      { cancelledCode: null, dismissedPrompt: KEY_A },
      "desktop.tray.tooltip.connected{device='Tab'}",
    ],
    ['a failed engine', { engine: { state: 'failed' }, session: session('streaming', { device: 'Tab' }) }, NO_MEMORY, 'desktop.tray.tooltip.problem'],
    ['mirroring with a problem', { engine: { state: 'ready', mode: 'mirror', problem: { kind: 'driverMissing' } } }, NO_MEMORY, 'desktop.tray.tooltip.problem'],
    ['mirroring without one', { engine: { state: 'ready', mode: 'mirror' } }, NO_MEMORY, 'desktop.tray.tooltip.ready'],
    ['a starting engine', { engine: { state: 'starting' }, session: session('streaming', { device: 'Tab' }) }, NO_MEMORY, 'desktop.tray.tooltip.starting'],
    ['reconnecting', { session: session('reconnecting', { device: 'Tab' }) }, NO_MEMORY, "desktop.tray.tooltip.reconnecting{device='Tab'}"],
    ['waiting', { session: session('waiting', { device: 'Tab' }) }, NO_MEMORY, "desktop.tray.tooltip.connecting{device='Tab'}"],
    ['inviting', { session: session('inviting', { device: 'Tab' }) }, NO_MEMORY, "desktop.tray.tooltip.connecting{device='Tab'}"],
    ['pairing without a code yet', { session: session('pairing', { device: 'Tab' }) }, NO_MEMORY, 'desktop.tray.tooltip.ready'],
    ['failed', { session: session('failed', { device: 'Tab' }) }, NO_MEMORY, 'desktop.tray.tooltip.ready'],
  ] as const)('%s', (_name, extra, memory, want) => {
    expect(show(trayWords(extra === null ? null : stateOf(extra), memory, null).tooltip)).toBe(want);
  });
});

test('the menu: disconnect, turn and update follow the state and the update view', () => {
  const none = trayWords(null, NO_MEMORY, null);
  expect(none).toMatchObject({ disconnectEnabled: false, turnId: null, turnTo: null, update: null });
  expect(show(none.turn)).toBe('desktop.session.turnPortrait');

  const streaming = stateOf({
    session: session('streaming', { device: 'Tab', pairedId: PAIRED, orientation: 'portrait', canDisconnect: true }),
    paired: [paired(KEY_A, 'Tab')],
  });
  const ready = updateViewSchema.parse({ state: 'ready', version: '2.0', notes: '' });
  const words = trayWords(streaming, NO_MEMORY, ready);
  expect(words).toMatchObject({ disconnectEnabled: true, turnId: PAIRED, turnTo: 'landscape' });
  expect([words.open, words.disconnect, words.quit, words.turn, words.update].map(show)).toEqual([
    'desktop.tray.open',
    'desktop.tray.disconnect',
    'desktop.tray.quit',
    'desktop.session.turnLandscape',
    'desktop.update.ready.restart',
  ]);
  // Unknown orientation or an unpaired session: nothing to turn.
  const unpaired = stateOf({ session: session('streaming', { device: 'Tab', orientation: 'portrait' }) });
  expect(trayWords(unpaired, NO_MEMORY, null)).toMatchObject({ turnId: null, turnTo: null });
});

describe('clampTooltip', () => {
  const astral = '😀';
  test.each([
    ['127 code units stay', 'a'.repeat(127), 'a'.repeat(127)],
    ['128 keep 126 and an ellipsis', 'a'.repeat(128), `${'a'.repeat(126)}…`],
    ['a pair split at 126 loses its first half too', `${'a'.repeat(125)}${astral}bb`, `${'a'.repeat(125)}…`],
    ['a pair ending at 126 stays whole', `${'a'.repeat(124)}${astral}bbb`, `${'a'.repeat(124)}${astral}…`],
    ['short text', 'KIVORA: ready', 'KIVORA: ready'],
  ])('%s', (_name, input, want) => {
    const out = clampTooltip(input);
    expect(out).toBe(want);
    expect(out.length).toBeLessThanOrEqual(TOOLTIP_MAX);
  });

  test('resolving clamps the tooltip and keeps a device’s name as it is', () => {
    const name = `<img src=x onerror=alert(1)> {{code}} \u202Eevil ${'n'.repeat(300)}`;
    const state = stateOf({ session: session('streaming', { device: name }) });
    const resolved = resolveTray(trayWords(state, NO_MEMORY, null), (w) =>
      w.kind === 'text' ? w.text : w.key === 'desktop.tray.tooltip.connected' ? `KIVORA: ${show(w.params.device as Wording)!.slice(1, -1)}` : w.key,
    );
    expect(resolved.tooltip).toBe(clampTooltip(`KIVORA: ${name}`));
    expect(resolved.tooltip.startsWith('KIVORA: <img src=x onerror=alert(1)> {{code}} \u202Eevil')).toBe(true);
    expect(resolved).toMatchObject({ open: 'desktop.tray.open', update: null, turn: 'desktop.session.turnPortrait' });
  });
});

describe('notificationWords', () => {
  const n = (value: Record<string, unknown>) => notificationSchema.parse(value);
  test.each([
    ['update ready', { kind: 'updateReady', version: '2.0' }, false, ['desktop.update.ready.title{version=2.0}', 'desktop.update.ready.message']],
    ['update ready without a version', { kind: 'updateReady' }, false, ['desktop.update.ready.title{version=}', 'desktop.update.ready.message']],
    [
      'connected over Wi-Fi',
      { kind: 'connected', device: ' Tab ', link: 'wifi' },
      false,
      ["desktop.notification.connected.title{device='Tab'}", "desktop.session.status.connectedWifi{device='Tab'}"],
    ],
    [
      'connected by cable, unnamed',
      { kind: 'connected', link: 'usb' },
      false,
      ['desktop.notification.connected.title{device=desktop.device.unnamed}', 'desktop.session.status.connectedUsb{device=desktop.device.unnamed}'],
    ],
    [
      'switched to Wi-Fi',
      { kind: 'switched', device: 'Tab', link: 'wifi' },
      false,
      ["desktop.notification.switchedToWifi.title{device='Tab'}", "desktop.notification.switchedToWifi.body{device='Tab'}"],
    ],
    [
      'switched to the cable',
      { kind: 'switched', device: 'Tab', link: 'adb' },
      false,
      ["desktop.notification.switchedToUsb.title{device='Tab'}", "desktop.notification.switchedToUsb.body{device='Tab'}"],
    ],
    [
      'disconnected',
      { kind: 'disconnected', device: 'Tab' },
      false,
      ["desktop.notification.disconnected.title{device='Tab'}", "desktop.notification.disconnected.body{device='Tab'}"],
    ],
    [
      'a pairing code for a device',
      { kind: 'pairingCode', code: '123456', device: 'Tab' },
      false,
      ["desktop.notification.pairingCode.title{code=123456,device='Tab'}", "desktop.notification.pairingCode.body{device='Tab'}"],
    ],
    [
      'a pairing code for a new device',
      { kind: 'pairingCode' },
      false,
      ['desktop.notification.pairingCode.title{code=,device=desktop.device.unnamed}', 'desktop.notification.pairingCode.bodyNewDevice'],
    ],
    ['paired', { kind: 'paired', device: 'Tab' }, false, ["desktop.notification.paired.title{device='Tab'}", "desktop.notification.paired.body{device='Tab'}"]],
    [
      'a wrong code, one attempt left',
      { kind: 'wrongCode', device: 'Tab', attemptsLeft: 1 },
      false,
      ["desktop.notification.wrongCode.title{device='Tab'}", 'desktop.notification.wrongCode.bodyOne{count=1}'],
    ],
    [
      'a wrong code, two left',
      { kind: 'wrongCode', device: 'Tab', attemptsLeft: 2 },
      false,
      ["desktop.notification.wrongCode.title{device='Tab'}", 'desktop.notification.wrongCode.bodyOther{count=2}'],
    ],
    [
      'a wrong code, none left: pairing stopped',
      { kind: 'wrongCode', device: 'Tab', attemptsLeft: 0 },
      false,
      ["shared.problem.wrongCode.title{device='Tab'}", "shared.problem.wrongCode.message{device='Tab'}"],
    ],
    [
      'a wrong code without a count: pairing stopped',
      { kind: 'wrongCode', device: 'Tab' },
      false,
      ["shared.problem.wrongCode.title{device='Tab'}", "shared.problem.wrongCode.message{device='Tab'}"],
    ],
    [
      'a failed connect with its problem, Wi-Fi only',
      { kind: 'connectFailed', device: 'Tab', problem: { kind: 'lost' } },
      true,
      ["shared.problem.lost.title{device='Tab'}", "desktop.problem.lost.messageWifiOnly{device='Tab'}"],
    ],
    [
      'a failed connect without one',
      { kind: 'connectFailed', device: 'Tab' },
      false,
      ["shared.problem.other.title{device='Tab'}", "shared.problem.other.message{device='Tab'}"],
    ],
    [
      'a changed key',
      { kind: 'keyChanged', device: 'Tab' },
      false,
      ["shared.problem.keyChanged.title{device='Tab'}", "shared.problem.keyChanged.message{device='Tab'}"],
    ],
    [
      'an unknown kind shows its own title and text unchanged',
      { kind: 'custom', title: '<b>{{code}}</b>', text: '\u202Eright to left' },
      false,
      ["'<b>{{code}}</b>'", "'\u202Eright to left'"],
    ],
  ])('%s', (_name, value, wifiOnly, want) => {
    const words = notificationWords(n(value), wifiOnly);
    expect([show(words.title), show(words.body)]).toEqual(want);
  });
});
