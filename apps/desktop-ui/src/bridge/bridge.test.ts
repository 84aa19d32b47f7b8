import { describe, expect, test } from 'vitest';
import { bridgeReport, COMMANDS, createBridge, type Bridge } from './bridge';
import { ScriptedTransport, settle, stateInput } from './testing';
import { nativeTransport } from './transport';

function setup() {
  const transport = new ScriptedTransport();
  const reports: string[] = [];
  const bridge = createBridge(transport, (m) => reports.push(m));
  return { transport, reports, bridge };
}

type Outcome = { answer: unknown } | { reject: unknown };

/** Runs one call against one scripted answer: what it gave and what it reported. */
async function run(call: (b: Bridge) => Promise<unknown>, command: (typeof COMMANDS)[number], outcome: Outcome) {
  const { transport, reports, bridge } = setup();
  const result = call(bridge);
  await settle();
  const pending = transport.take(command);
  if ('answer' in outcome) pending.answer(outcome.answer);
  else pending.reject(outcome.reject);
  return { result: await result, reports, args: pending.args };
}

describe('answer kinds', () => {
  test.each([
    ['exactly true', { answer: true }, true, []],
    ['the text "true"', { answer: 'true' }, false, []],
    ['one', { answer: 1 }, false, []],
    ['a rejection', { reject: 'not handled' }, false, ['connect failed: not handled']],
    ['a rejection with an Error', { reject: new Error('boom') }, false, ['connect failed: boom']],
  ] as const)('yes-or-no: %s', async (_name, outcome, result, reports) => {
    const r = await run((b) => b.connect('connect:net:00'), 'connect', outcome);
    expect(r.result).toBe(result);
    expect(r.reports).toEqual(reports);
    expect(r.args).toEqual({ id: 'connect:net:00' });
  });

  test.each([
    ['a word', { answer: 'ok' }, 'ok', []],
    ['40 characters', { answer: 'x'.repeat(40) }, 'x'.repeat(40), []],
    ['41 characters', { answer: 'x'.repeat(41) }, 'unknown', []],
    ['a number', { answer: 7 }, 'unknown', []],
    ['null', { answer: null }, 'unknown', []],
    ['a rejection', { reject: 'offline' }, 'unknown', ['account_approve_code failed: offline']],
  ] as const)('short answer: %s', async (_name, outcome, result, reports) => {
    const r = await run((b) => b.approveCode('123456'), 'account_approve_code', outcome);
    expect(r.result).toBe(result);
    expect(r.reports).toEqual(reports);
  });

  test.each([
    ['an outcome', { answer: 'restartNeeded' }, 'restartNeeded', []],
    ['another word', { answer: 'maybe' }, 'failed', ['bind_usb_device answered "maybe"']],
    ['an object', { answer: { a: 1 } }, 'failed', ['bind_usb_device answered {"a":1}']],
    ['a rejection', { reject: 'gone' }, 'failed', ['bind_usb_device failed: gone']],
  ] as const)('outcome: %s', async (_name, outcome, result, reports) => {
    const r = await run((b) => b.bindUsbDevice('connect:usb:X'), 'bind_usb_device', outcome);
    expect(r.result).toBe(result);
    expect(r.reports).toEqual(reports);
  });

  test('fire-and-forget: the answer is ignored, a rejection reported', async () => {
    const { transport, reports, bridge } = setup();
    bridge.allowInput(false);
    bridge.refresh();
    await settle();
    expect(transport.take('allow_input').args).toEqual({ allowed: false });
    transport.take('refresh').reject('no engine');
    await settle();
    expect(reports).toEqual(['refresh failed: no engine']);
  });

  test('an invoke that throws at once counts as a rejection', async () => {
    const reports: string[] = [];
    const bridge = createBridge(
      {
        invoke: () => {
          throw new Error('no bridge');
        },
        listen: () => Promise.resolve(() => {}),
      },
      (m) => reports.push(m),
    );
    expect(await bridge.forget('forget:x')).toBe(false);
    expect(reports).toEqual(['forget failed: no bridge']);
  });
});

describe('commands with their own rules', () => {
  test.each([
    ['http', 'http://kivora.example/', false],
    ['no scheme', 'kivora.example', false],
    ['javascript', 'javascript:alert(1)', false],
    ['https', 'https://kivora.example/contact/?topic=support', true],
  ])('open_url with a %s address', async (_name, url, sent) => {
    const { transport, reports, bridge } = setup();
    bridge.openUrl(url);
    await settle();
    expect(transport.has('open_url')).toBe(sent);
    expect(reports).toEqual(sent ? [] : ['open_url refused a non-https address']);
  });

  test.each([
    ['not a list', { answer: { kind: 'x' } }, [], []],
    ['null', { answer: null }, [], []],
    ['a rejection', { reject: 'late' }, [], ['ready failed: late']],
  ] as const)('ready answering %s gives no notifications', async (_name, outcome, result, reports) => {
    const r = await run((b) => b.ready(), 'ready', outcome);
    expect(r.result).toEqual(result);
    expect(r.reports).toEqual(reports);
  });

  test('ready: one bad held notification is skipped and reported, the others kept', async () => {
    const r = await run((b) => b.ready(), 'ready', {
      answer: [JSON.stringify({ kind: 'paired', device: 'Tab' }), '{"kind":', JSON.stringify({ kind: 'connected' })],
    });
    expect((r.result as { kind: string }[]).map((n) => n.kind)).toEqual(['paired', 'connected']);
    expect(r.reports).toEqual(['held notification refused: not JSON (8 characters)']);
  });

  test.each([
    ['the state text', { answer: '{"hostName":"Mac","engine":{"state":"ready"},"session":{"state":"idle"},"devices":[],"inputAllowed":false,"paired":[]}' }, 'Mac', []],
    ['null before the first state', { answer: null }, null, []],
    ['a refused state', { answer: '{"hostName":1}' }, null, [/^state refused \(get_state\): hostName: /]],
  ] as const)('get_state answering %s', async (_name, outcome, host, reports) => {
    const r = await run((b) => b.getState(), 'get_state', outcome);
    expect((r.result as { hostName?: string } | null)?.hostName ?? null).toBe(host);
    expect(r.reports).toHaveLength(reports.length);
    reports.forEach((re, i) => expect(r.reports[i]).toMatch(re));
  });

  test.each([
    ['app facts refused', (b: Bridge) => b.appInfo(), 'app_info', { answer: { build: 1 } }, /^app_info refused: version: /],
    ['UI settings refused', (b: Bridge) => b.uiSettings(), 'ui_settings', { answer: 'nope' }, /^ui_settings refused: not JSON/],
    ['account view failing', (b: Bridge) => b.accountState(), 'account_state', { reject: 'x' }, /^account_state failed: x$/],
    ['account view refused', (b: Bridge) => b.accountState(), 'account_state', { answer: '{"backend":"other"}' }, /^account refused: backend: /],
    ['update view failing', (b: Bridge) => b.updateState(), 'update_state', { reject: 'x' }, /^update_state failed: x$/],
    ['update view refused', (b: Bridge) => b.updateState(), 'update_state', { answer: '{"state":"off"}' }, /^update refused: reason: /],
  ] as const)('%s reads as null and is reported', async (_name, call, command, outcome, report) => {
    const r = await run(call, command, outcome);
    expect(r.result).toBeNull();
    expect(r.reports).toHaveLength(1);
    expect(r.reports[0]).toMatch(report);
  });

  test.each([
    ['a known answer', { answer: 'afterDisconnect' }, 'afterDisconnect', []],
    ['another word', { answer: 'later' }, 'failed', []],
    ['a rejection', { reject: 'unknown from' }, 'failed', ['update_install failed: unknown from']],
  ] as const)('update_install: %s', async (_name, outcome, result, reports) => {
    const r = await run((b) => b.installUpdate('button'), 'update_install', outcome);
    expect(r.result).toBe(result);
    expect(r.reports).toEqual(reports);
    expect(r.args).toEqual({ from: 'button' });
  });

  test('read_document gives text, else null; a failure names the document', async () => {
    expect((await run((b) => b.readDocument('licence'), 'read_document', { answer: 'text' })).result).toBe('text');
    expect((await run((b) => b.readDocument('licence'), 'read_document', { answer: 3 })).result).toBeNull();
    const failed = await run((b) => b.readDocument('notices'), 'read_document', { reject: 'missing' });
    expect(failed.result).toBeNull();
    expect(failed.reports).toEqual(['read_document notices failed: missing']);
  });

  test('arguments go out as one object named as the native side names them', async () => {
    const { transport, bridge } = setup();
    bridge.chooseOrientation('k', 'portrait', true);
    bridge.sendSignInLink('a@b.example', { title: 'T', done: 'D', refused: 'R' });
    bridge.updateTray({
      tooltip: 't',
      open: 'o',
      disconnect: 'd',
      disconnectEnabled: true,
      turn: null,
      turnId: null,
      turnTo: null,
      quit: 'q',
      update: null,
    });
    bridge.pairNewDevice();
    await settle();
    expect(transport.take('choose_orientation').args).toEqual({ id: 'k', orientation: 'portrait', remember: true });
    expect(transport.take('account_send_link').args).toEqual({ email: 'a@b.example', title: 'T', done: 'D', refused: 'R' });
    expect(transport.take('update_tray').args).toMatchObject({ tooltip: 't', disconnectEnabled: true, turnId: null });
    expect(transport.take('pair_new_device').args).toEqual({});
  });
});

describe('events', () => {
  test('a state as JSON text and as an object reach the handler alike; a refused one is reported and dropped', async () => {
    const { transport, reports, bridge } = setup();
    const hosts: string[] = [];
    await bridge.onState((s) => hosts.push(s.hostName));
    const state = stateInput();
    transport.emit('sw-state', JSON.stringify(state));
    transport.emit('sw-state', state);
    transport.emit('sw-state', '{"hostName"');
    transport.emit('sw-state', { ...state, session: { state: 'bogus' } });
    expect(hosts).toEqual(['Mac', 'Mac']);
    expect(reports).toHaveLength(2);
    expect(reports[0]).toBe('state refused (sw-state): not JSON (11 characters)');
    expect(reports[1]).toMatch(/^state refused \(sw-state\): session\.state: /);
  });

  test('a refused notification is reported; a listen that fails is reported and gives a harmless unlisten', async () => {
    const transport = new ScriptedTransport();
    const reports: string[] = [];
    const bridge = createBridge(transport, (m) => reports.push(m));
    await bridge.onNotification(() => {});
    transport.emit('sw-notification', '{"title":"no kind"}');
    expect(reports).toEqual([expect.stringMatching(/^notification refused: kind: /)]);

    const failing = createBridge(
      { invoke: () => Promise.resolve(null), listen: () => Promise.reject('no events') },
      (m) => reports.push(m),
    );
    const unlisten = await failing.onShown(() => {});
    expect(() => unlisten()).not.toThrow();
    expect(reports[1]).toBe('cannot listen to sw-shown: no events');
  });
});

describe('the report', () => {
  test('warns on the console and logs the same line; a failing log line is dropped', async () => {
    const transport = new ScriptedTransport();
    const warned: string[] = [];
    const report = bridgeReport(transport, (l) => warned.push(l));
    report('connect failed: x');
    await settle();
    expect(warned).toEqual(['bridge: connect failed: x']);
    const sent = transport.take('log_line');
    expect(sent.args).toEqual({ line: 'bridge: connect failed: x' });
    sent.reject('log gone');
    await settle();
    expect(warned).toHaveLength(1);
    expect(transport.invoked('log_line')).toBe(1);
  });
});

describe('nativeTransport', () => {
  test.each([
    ['no global', {}],
    ['no listen', { __sidewell: { v: 1, core: { invoke: () => Promise.resolve(null) }, event: {} } }],
    ['no invoke', { __sidewell: { v: 1, core: {}, event: { listen: () => Promise.resolve(() => {}) } } }],
  ])('is null with %s', (_name, scope) => {
    expect(nativeTransport(scope)).toBeNull();
  });

  test('wraps the shell global: invoke passes through, handlers get the payload alone', async () => {
    const invoked: unknown[] = [];
    let handler: ((e: { event: string; payload: unknown }) => void) | undefined;
    const scope = {
      __sidewell: {
        v: 1,
        core: { invoke: (name: string, args: unknown) => (invoked.push([name, args]), Promise.resolve('ok')) },
        event: {
          listen: (_name: string, h: typeof handler) => {
            handler = h;
            return Promise.resolve(() => {});
          },
        },
      },
    };
    const transport = nativeTransport(scope)!;
    expect(await transport.invoke('refresh', {})).toBe('ok');
    expect(invoked).toEqual([['refresh', {}]]);
    const payloads: unknown[] = [];
    await transport.listen('sw-state', (p) => payloads.push(p));
    handler!({ event: 'sw-state', payload: '{"a":1}' });
    expect(payloads).toEqual(['{"a":1}']);
  });
});

test('the command list names every command once', () => {
  expect(new Set(COMMANDS).size).toBe(COMMANDS.length);
  expect(COMMANDS).toHaveLength(50);
});
