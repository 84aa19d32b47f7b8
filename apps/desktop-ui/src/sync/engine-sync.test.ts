import { describe, expect, test } from 'vitest';
import { createBridge } from '../bridge/bridge';
import { ScriptedTransport, settle, stateInput } from '../bridge/testing';
import { createEngineStore } from '../stores/engine-store';
import { createViewStore } from '../stores/view-store';
import { DEFAULT_STEPS, type SyncContext } from './context';
import { startEngineSync } from './engine-sync';

const KEY = 'cd'.repeat(32);

const state = stateInput;

const pairedDevice = {
  id: `forget:${KEY}`,
  name: 'Tab',
  fingerprint: 'F',
  pairedAtUnix: 1,
  orientation: 'ask',
  followRotation: false,
};

const accountView = (status: string) => ({ backend: 'fake', status, email: null, error: null });

function setup() {
  const transport = new ScriptedTransport();
  const reports: string[] = [];
  const introCalls: string[] = [];
  const ctx: SyncContext = {
    bridge: createBridge(transport, (m) => reports.push(m)),
    engine: createEngineStore(),
    view: createViewStore(),
    steps: {
      ...DEFAULT_STEPS,
      introduction: {
        ...DEFAULT_STEPS.introduction,
        start: (c) => (introCalls.push('start'), DEFAULT_STEPS.introduction.start(c)),
        finish: (c, reason) => (introCalls.push(`finish ${reason}`), DEFAULT_STEPS.introduction.finish(c, reason)),
      },
    },
  };
  return { transport, reports, ctx, introCalls, engine: ctx.engine };
}

/** Answers the three facts queries of step 5. */
function answerFacts(transport: ScriptedTransport, ui: unknown = { language: 'de', introductionCompletedVersion: 1 }) {
  transport.take('app_info').answer({ version: '0.1.2', firstRelease: false });
  transport.take('ui_settings').answer(ui);
  transport.take('start_at_sign_in').answer(true);
}

describe('start-up', () => {
  test('listens first, then asks; with every answer in, the stores hold them', async () => {
    const { transport, ctx, engine } = setup();
    startEngineSync(ctx);
    await settle();
    const firstInvoke = transport.log.findIndex((l) => l.startsWith('invoke'));
    expect(transport.log.slice(0, firstInvoke).sort()).toEqual(
      ['listen sw-account', 'listen sw-shown', 'listen sw-state', 'listen sw-update'].sort(),
    );
    answerFacts(transport);
    transport.take('get_state').answer(JSON.stringify(state('Mac')));
    transport.take('update_state').answer(JSON.stringify({ state: 'off', reason: 'noPlatform' }));
    await settle();
    transport.take('account_state').answer(JSON.stringify(accountView('signedOut')));
    await settle();
    expect(engine.getState()).toMatchObject({
      received: 1,
      uiLoaded: true,
      startAtSignIn: true,
      ui: { language: 'de' },
      info: { version: '0.1.2', firstRelease: false },
      update: { state: 'off' },
      account: { status: 'signedOut' },
    });
    expect(engine.getState().state?.hostName).toBe('Mac');
  });

  test('a state event before the get_state answer wins over the answer', async () => {
    const { transport, ctx, engine } = setup();
    startEngineSync(ctx);
    await settle();
    transport.emit('sw-state', JSON.stringify(state('from the event')));
    transport.take('get_state').answer(JSON.stringify(state('from the answer')));
    await settle();
    expect(engine.getState().state?.hostName).toBe('from the event');
    expect(engine.getState().received).toBe(1);
  });

  test('get_state is asked only once the state listener is in place', async () => {
    const { transport, ctx } = setup();
    transport.holdListens = true;
    startEngineSync(ctx);
    await settle();
    expect(transport.has('get_state')).toBe(false);
    transport.finishListens();
    await settle();
    expect(transport.has('get_state')).toBe(true);
  });

  test('a null get_state answer changes nothing; the account is asked after it', async () => {
    const { transport, ctx, engine } = setup();
    startEngineSync(ctx);
    await settle();
    transport.take('get_state').answer(null);
    await settle();
    expect(engine.getState()).toMatchObject({ state: null, received: 0 });
    expect(transport.has('account_state')).toBe(true);
  });

  test('the first state by event asks the account once; an account event beats every later answer', async () => {
    const { transport, ctx, engine } = setup();
    startEngineSync(ctx);
    await settle();
    transport.emit('sw-state', state('a'));
    transport.emit('sw-state', state('b'));
    await settle();
    expect(transport.invoked('account_state')).toBe(1);
    transport.emit('sw-account', JSON.stringify(accountView('signedIn')));
    transport.take('account_state').answer(JSON.stringify(accountView('signedOut')));
    transport.take('get_state').answer(JSON.stringify(state('c')));
    await settle();
    transport.take('account_state').answer(JSON.stringify(accountView('sending')));
    await settle();
    expect(engine.getState().account?.status).toBe('signedIn');
    expect(engine.getState().state?.hostName).toBe('b');
  });

  test('an update event beats the update_state answer; a null answer is not stored', async () => {
    for (const [eventFirst, answer, expected] of [
      [true, { state: 'idle' }, 'checking'],
      [false, { state: 'idle' }, 'idle'],
      [false, null, null],
    ] as const) {
      const { transport, ctx, engine } = setup();
      startEngineSync(ctx);
      await settle();
      if (eventFirst) transport.emit('sw-update', JSON.stringify({ state: 'checking' }));
      transport.take('update_state').answer(answer === null ? null : JSON.stringify(answer));
      await settle();
      expect(engine.getState().update?.state ?? null).toBe(expected);
    }
  });

  test('refused UI settings keep the defaults and still mark them loaded', async () => {
    const { transport, ctx, engine, reports } = setup();
    startEngineSync(ctx);
    await settle();
    answerFacts(transport, 'not json');
    await settle();
    expect(engine.getState()).toMatchObject({ uiLoaded: true, ui: { language: 'system', introductionCompletedVersion: 0 } });
    expect(reports).toEqual(['ui_settings refused: not JSON (8 characters)']);
  });

  test.each([
    ['completed', 1, null, []],
    ['not completed, nothing known', 0, null, ['start']],
    ['not completed, nothing paired', 0, state('Mac'), ['start']],
    ['not completed, a device paired', 0, state('Mac', { paired: [pairedDevice] }), ['finish not needed']],
  ])('introduction at start-up: %s', async (_name, version, known, calls) => {
    const { transport, ctx, introCalls } = setup();
    startEngineSync(ctx);
    await settle();
    if (known) transport.emit('sw-state', known);
    answerFacts(transport, { introductionCompletedVersion: version });
    await settle();
    expect(introCalls).toEqual(calls);
  });

  test('a refused state event keeps the previous state and its count', async () => {
    const { transport, ctx, engine, reports } = setup();
    startEngineSync(ctx);
    await settle();
    transport.emit('sw-state', state('good'));
    transport.emit('sw-state', state('bad', { session: { state: 'exploded' } }));
    expect(engine.getState().state?.hostName).toBe('good');
    expect(engine.getState().received).toBe(1);
    expect(reports).toEqual([expect.stringMatching(/^state refused \(sw-state\): session\.state: /)]);
  });

  test('"sw-shown" logs "window shown"', async () => {
    const { transport, ctx } = setup();
    startEngineSync(ctx);
    await settle();
    transport.emit('sw-shown', null);
    await settle();
    expect(transport.take('log_line').args).toEqual({ line: 'window shown' });
  });
});

describe('stopping', () => {
  test('removes every listener, also those registered after the stop, and writes no store afterwards', async () => {
    const { transport, ctx, engine } = setup();
    transport.holdListens = true;
    const stop = startEngineSync(ctx);
    await settle();
    answerFacts(transport);
    stop();
    transport.finishListens();
    await settle();
    for (const event of ['sw-state', 'sw-shown', 'sw-update', 'sw-account'] as const) {
      expect(transport.listeners(event), event).toBe(0);
    }
    expect(transport.log.filter((l) => l.startsWith('unlisten'))).toHaveLength(4);
    expect(engine.getState().uiLoaded).toBe(false);
    expect(transport.has('get_state')).toBe(false);
  });

  test('listeners in place are removed at once', async () => {
    const { transport, ctx, engine } = setup();
    const stop = startEngineSync(ctx);
    await settle();
    stop();
    transport.emit('sw-state', state('late'));
    transport.take('get_state').answer(JSON.stringify(state('late answer')));
    await settle();
    expect(transport.listeners('sw-state')).toBe(0);
    expect(engine.getState().received).toBe(0);
  });
});
