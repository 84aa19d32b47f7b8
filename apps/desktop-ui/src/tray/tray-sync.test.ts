import { describe, expect, test } from 'vitest';
import { appInfoSchema, appStateSchema, uiSettingsSchema, type Notification } from '../bridge/schemas';
import { ScriptedTransport, settle, stateInput } from '../bridge/testing';
import { createSay } from '../i18n/say';
import type { Wording } from '../i18n/words';
import { testContext } from '../sync/testing';
import { createNotificationStep } from './notify';
import { startTraySync } from './tray-sync';

function setup() {
  const transport = new ScriptedTransport();
  const sent: Record<string, unknown>[] = [];
  transport.rules.set('update_tray', (args) => (sent.push(args), null));
  transport.rules.set('notify', (args) => (sent.push(args), null));
  return { transport, ctx: testContext(transport), sent };
}

describe('update_tray', () => {
  test('sent when the words change, not for identical redraws; a language change resends', async () => {
    const { ctx, sent } = setup();
    let say: (w: Wording) => string = createSay('en');
    const tray = startTraySync(ctx, () => say);
    await settle();
    expect(sent).toEqual([
      {
        tooltip: 'KIVORA: starting',
        open: 'Open KIVORA',
        disconnect: 'Disconnect',
        disconnectEnabled: false,
        turn: 'Turn to portrait',
        turnId: null,
        turnTo: null,
        quit: 'Quit',
        update: null,
      },
    ]);
    const state = stateInput('Mac', { session: { state: 'streaming', device: 'Tab', canDisconnect: true } });
    ctx.engine.setState({ state: appStateSchema.parse(state) });
    ctx.engine.setState({ state: appStateSchema.parse(state) });
    ctx.view.setState({ page: 'help' });
    tray.redraw();
    await settle();
    expect(sent.length).toBe(2);
    expect(sent[1]).toMatchObject({ tooltip: 'KIVORA: connected to Tab', disconnectEnabled: true });

    say = createSay('de');
    tray.redraw();
    await settle();
    expect(sent.length).toBe(3);
    expect(sent[2]!.quit).not.toBe('Quit');
    tray.stop();
    ctx.engine.setState({ state: appStateSchema.parse(stateInput('Other')) });
    await settle();
    expect(sent.length).toBe(3);
  });

  test('hostile names reach the tray unchanged, only cut to the tooltip’s length', async () => {
    const { ctx, sent } = setup();
    const name = `<img src=x onerror=alert(1)>{{code}}\u202E${'x'.repeat(300)}`;
    startTraySync(ctx, () => createSay('en'));
    ctx.engine.setState({ state: appStateSchema.parse(stateInput('Mac', { session: { state: 'streaming', device: name } })) });
    await settle();
    const tooltip = String(sent.at(-1)!.tooltip);
    expect(tooltip.length).toBe(127);
    expect(tooltip).toBe(`${`KIVORA: connected to ${name}`.slice(0, 126)}…`);
  });
});

describe('notifications', () => {
  const notification = (kind: string, extra: Record<string, unknown> = {}) => ({ kind, title: '', text: '', problem: null, device: 'Tab', link: null, code: null, attemptsLeft: null, version: null, ...extra }) as Notification;

  test('wait for the UI settings, then go in order in the language chosen then; later ones at once', async () => {
    const { ctx, sent } = setup();
    const step = createNotificationStep(() => 'en-US');
    step(ctx, notification('paired'));
    step(ctx, notification('wrongCode', { attemptsLeft: 1 }));
    await settle();
    expect(sent).toEqual([]);
    ctx.engine.setState({
      ui: uiSettingsSchema.parse({ language: 'de' }),
      info: appInfoSchema.parse({ version: '1', osLanguage: 'fr' }),
      uiLoaded: true,
    });
    step(ctx, notification('custom', { title: '<b>{{code}}</b>', text: '\u202Eodd' }));
    await settle();
    const german = createSay('de');
    expect(sent).toEqual([
      {
        title: german({ kind: 'words', key: 'desktop.notification.paired.title', params: { device: { kind: 'text', text: 'Tab' } } }),
        body: german({ kind: 'words', key: 'desktop.notification.paired.body', params: {} }),
      },
      {
        title: german({ kind: 'words', key: 'desktop.notification.wrongCode.title', params: { device: { kind: 'text', text: 'Tab' } } }),
        body: german({ kind: 'words', key: 'desktop.notification.wrongCode.bodyOne', params: { count: 1 } }),
      },
      { title: '<b>{{code}}</b>', body: '\u202Eodd' },
    ]);
    expect(sent[0]!.title).not.toBe('Tab is paired');
  });

  test('the system choice follows the web view’s language', async () => {
    const { ctx, sent } = setup();
    ctx.engine.setState({ uiLoaded: true });
    createNotificationStep(() => 'fr-CA')(ctx, notification('disconnected'));
    createNotificationStep(() => null)(ctx, notification('disconnected'));
    await settle();
    expect(sent.map((s) => s.title)).toEqual([
      createSay('fr')({ kind: 'words', key: 'desktop.notification.disconnected.title', params: { device: { kind: 'text', text: 'Tab' } } }),
      'Disconnected from Tab',
    ]);
  });
});
