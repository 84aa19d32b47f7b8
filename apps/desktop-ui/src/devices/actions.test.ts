import { describe, expect, test } from 'vitest';
import { ScriptedTransport, settle } from '../bridge/testing';
import { text } from '../i18n/words';
import { keptLogLines, testContext } from '../sync/testing';
import { cableActions, deviceActions, giveFileTransferBack, linkPartOf, repairActions, runProblemAction, runRowButton } from './actions';
import { connection, device, infoOf, KEY_A, KEY_B, session, stateOf } from './testing';
import { devicesView, platformOf, problemOf, type ProblemAction } from './view';

/** A page over a scripted native side; log lines are answered at once and kept. */
function setup() {
  const transport = new ScriptedTransport();
  for (const name of ['refresh', 'open_log_folder', 'open_network_settings', 'disconnect'] as const) {
    transport.rules.set(name, () => null);
  }
  const lines = keptLogLines(transport);
  return { transport, ctx: testContext(transport), lines };
}

describe('connect', () => {
  test.each([
    ['connect:usb:usbmux:0008', 'connect refused for usb'],
    ['connect:net:0011', 'connect refused for net'],
    ['opaque', 'connect refused for device'],
  ])('a refused %s logs only the link part', async (id, line) => {
    const { transport, ctx, lines } = setup();
    const answer = deviceActions(ctx).connect(id);
    transport.take('connect').answer(false);
    expect(await answer).toBe(false);
    expect(lines).toEqual([line]);
    expect(linkPartOf(id)).toBe(line.slice('connect refused for '.length));
    // The row with that connection says why, until the next press.
    expect(ctx.view.getState().connectRefused).toBe(id);
  });

  test('an accepted connect logs nothing and clears the last refusal as it is pressed', async () => {
    const { transport, ctx, lines } = setup();
    ctx.view.setState({ connectRefused: 'connect:net:0' });
    const answer = deviceActions(ctx).connect('connect:net:1');
    expect(ctx.view.getState().connectRefused).toBeNull();
    transport.take('connect').answer(true);
    expect(await answer).toBe(true);
    expect(lines).toEqual([]);
    expect(ctx.view.getState().connectRefused).toBeNull();
  });
});

describe('repair and cable jobs', () => {
  test('a cable job logs, answers in a message, and keeps every other job out while it runs', async () => {
    const { transport, ctx, lines } = setup();
    const running = cableActions(ctx).run('bind', 'connect:usb:R5', text('Tab'));
    expect(ctx.view.getState().cableRunning).toEqual({ id: 'connect:usb:R5', job: 'bind' });
    // A second press of any job does nothing while this one runs.
    await repairActions(ctx).run('devices');
    await cableActions(ctx).run('unbind', 'connect:usb:other', text('Other'));
    expect(transport.pending.map((p) => p.name)).toEqual(['bind_usb_device']);
    expect(transport.pending[0]!.args).toEqual({ id: 'connect:usb:R5' });
    transport.take('bind_usb_device').answer('restartNeeded');
    await running;
    expect(lines).toEqual(['cable setup started', 'cable setup restartNeeded']);
    expect(ctx.view.getState().cableRunning).toBeNull();
    expect(ctx.view.getState().dialog).toEqual({
      kind: 'message',
      title: { kind: 'words', key: 'desktop.cable.setup.title', params: { device: text('Tab') } },
      body: { kind: 'words', key: 'desktop.cable.setup.restart', params: { device: text('Tab') } },
    });
  });

  test('giving file transfer back runs the unbind job for the row’s connection', async () => {
    const { transport, ctx, lines } = setup();
    const state = stateOf({
      devices: [device('Tab', { link: 'usb', id: 'connect:usb:T', fileTransferOff: true })],
    });
    const row = devicesView(state, platformOf(infoOf({ osName: 'windows', firstRelease: false }))).nearby[0]!;
    giveFileTransferBack(ctx, row);
    await settle();
    transport.take('unbind_usb_device').answer('bogus');
    await settle();
    expect(lines).toEqual(['file transfer back started', 'file transfer back failed']);
    expect(ctx.view.getState().dialog).toMatchObject({ kind: 'message', body: { key: 'desktop.cable.giveBack.failed' } });
  });

  test.each([
    ['from the devices page: always a message', 'devices', undefined, 'failed', 'desktop.repair.failed'],
    ['from the introduction still on its repair step: a failure is its own to show', 'introduction', true, 'missing', null],
    ['from the introduction still on its repair step: success still gets a message', 'introduction', true, 'done', 'desktop.repair.done'],
    ['from the introduction after it moved on', 'introduction', false, 'restartNeeded', 'desktop.repair.restart'],
  ] as const)('a repair %s', async (_name, origin, taken, outcome, body) => {
    const { transport, ctx, lines } = setup();
    const seen: string[] = [];
    const running = repairActions(ctx).run(origin, taken === undefined ? undefined : (o) => (seen.push(o), taken));
    expect(ctx.view.getState().repairRunning).toBe(true);
    transport.take('repair').answer(outcome);
    await running;
    expect(lines).toEqual([`repair started (${origin})`, `repair ${outcome}`]);
    expect(ctx.view.getState().repairRunning).toBe(false);
    expect(seen).toEqual(taken === undefined ? [] : [outcome]);
    const dialog = ctx.view.getState().dialog;
    expect(dialog && dialog.kind === 'message' ? (dialog.body as { key: string }).key : null).toBe(body);
  });
});

describe('problem actions', () => {
  const context = {
    problem: problemOf('versionMismatch'),
    title: text('Title'),
    device: text('Tab'),
    tryAgainId: null as string | null,
    pairedId: `forget:${KEY_A}` as string | null,
    cableSetupId: null as string | null,
  };

  test.each<[ProblemAction, Partial<typeof context>, string[], string[], string | null]>([
    ['tryAgain', { tryAgainId: 'connect:net:1' }, ['connect'], [], null],
    ['tryAgain', {}, ['refresh'], [], null],
    ['howToUpdate', {}, [], [], 'message'],
    ['learnMore', {}, [], [], 'message'],
    ['forget', {}, [], [], 'forget'],
    ['forget', { pairedId: null }, [], [], null],
    ['openLogFolder', {}, ['open_log_folder'], [], null],
    ['openNetworkSettings', {}, ['open_network_settings'], ['network settings opened'], null],
    ['useCable', { cableSetupId: 'connect:usb:1' }, ['bind_usb_device'], ['cable setup started'], null],
    ['useCable', {}, [], [], null],
    ['repair', {}, ['repair'], ['repair started (devices)'], null],
    ['none', {}, [], [], null],
  ])('%s %j', async (action, extra, invoked, wantLines, dialog) => {
    const { transport, ctx, lines } = setup();
    runProblemAction(ctx, action, { ...context, ...extra });
    await settle();
    expect(transport.log.filter((l) => l.startsWith('invoke ') && l !== 'invoke log_line').map((l) => l.slice(7))).toEqual(invoked);
    expect(lines).toEqual(wantLines);
    expect(ctx.view.getState().dialog?.kind ?? null).toBe(dialog);
  });

  test('how to update names the download page; learn more the Windows 10 details', () => {
    const { ctx } = setup();
    runProblemAction(ctx, 'howToUpdate', context);
    expect(ctx.view.getState().dialog).toMatchObject({ title: text('Title'), body: { key: 'desktop.problem.howToUpdate.deviceDownload' } });
    runProblemAction(ctx, 'learnMore', context);
    expect(ctx.view.getState().dialog).toMatchObject({ body: { key: 'desktop.problem.windows10.details' } });
  });
});

describe('row buttons', () => {
  const state = stateOf({
    maxDevices: 2,
    session: session('streaming', { device: 'Main', pairedId: `forget:${KEY_A}` }),
    otherSessions: [session('streaming', { device: 'Second', pairedId: `forget:${KEY_B}` })],
    devices: [
      device('Third', {
        connections: [
          connection('usb', 'connect:usb:third', { action: 'repair', canConnect: false }),
          connection('adb', 'connect:adb:third', { action: 'allowOnDevice', canConnect: false }),
          connection('wifi', 'connect:net:third'),
        ],
      }),
    ],
  });
  const row = devicesView(state, platformOf(infoOf({ osName: 'windows', firstRelease: false }))).nearby[0]!;

  test('connect asks to replace while every place is taken, else connects', async () => {
    const { transport, ctx } = setup();
    ctx.engine.setState({ state });
    const connect = row.buttons.find((b) => b.action === 'connect')!;
    runRowButton(ctx, row, connect);
    expect(ctx.view.getState().dialog).toEqual({ kind: 'replace', connectId: 'connect:net:third' });
    ctx.engine.setState({ state: { ...state, maxDevices: 3 } });
    runRowButton(ctx, row, connect);
    await settle();
    expect(transport.take('connect').args).toEqual({ id: 'connect:net:third' });
  });

  test('repair runs the repair; allow on the device explains the USB prompt', async () => {
    const { transport, ctx } = setup();
    ctx.engine.setState({ state });
    runRowButton(ctx, row, row.buttons.find((b) => b.action === 'allowOnDevice')!);
    expect(ctx.view.getState().dialog).toMatchObject({
      kind: 'message',
      title: { key: 'shared.problem.usbPrompt.title', params: { device: text('Third') } },
      body: { key: 'shared.problem.usbPrompt.message' },
    });
    runRowButton(ctx, row, row.buttons.find((b) => b.action === 'repair')!);
    await settle();
    expect(transport.has('repair')).toBe(true);
  });
});

test('rename checks before it asks and closes only on success; forget closes first', async () => {
  const { transport, ctx } = setup();
  const id = `forget:${KEY_A}`;
  ctx.view.setState({ dialog: { kind: 'rename', pairedId: id } });
  expect(await deviceActions(ctx).rename(id, 'a'.repeat(41))).toBe(false);
  expect(transport.has('set_nickname')).toBe(false);
  const refused = deviceActions(ctx).rename(id, '  Desk  ');
  transport.take('set_nickname').answer(false);
  expect(await refused).toBe(false);
  expect(ctx.view.getState().dialog).not.toBeNull();
  const saved = deviceActions(ctx).rename(id, '  Desk  ');
  const call = transport.take('set_nickname');
  expect(call.args).toEqual({ id, nickname: 'Desk' });
  call.answer(true);
  expect(await saved).toBe(true);
  expect(ctx.view.getState().dialog).toBeNull();

  ctx.view.setState({ dialog: { kind: 'forget', pairedId: id } });
  deviceActions(ctx).forget(id);
  expect(ctx.view.getState().dialog).toBeNull();
  expect(transport.take('forget').args).toEqual({ id });
});
