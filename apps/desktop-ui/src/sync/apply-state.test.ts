import { describe, expect, test } from 'vitest';
import { createBridge } from '../bridge/bridge';
import { appStateSchema } from '../bridge/schemas';
import { ScriptedTransport, settle, stateInput } from '../bridge/testing';
import { createEngineStore } from '../stores/engine-store';
import { createViewStore, type PageDialog } from '../stores/view-store';
import { applyState } from './apply-state';
import { DEFAULT_STEPS, type IntroResponse, type SyncContext } from './context';

const PAIRED_ID = `forget:${'ef'.repeat(32)}`;

function state(session: Record<string, unknown>, lastConnectedUnix: number | null | 'absent' = null) {
  return appStateSchema.parse(
    stateInput('Mac', {
      session: { state: 'idle', ...session },
      paired:
        lastConnectedUnix === 'absent'
          ? []
          : [{ id: PAIRED_ID, name: 'Tab', fingerprint: 'F', pairedAtUnix: 1, orientation: 'ask', followRotation: false, lastConnectedUnix }],
    }),
  );
}

const streaming = { state: 'streaming', pairedId: PAIRED_ID, device: 'Tab', displayName: 'Desk tablet' };

function setup(intro: IntroResponse[] = []) {
  const transport = new ScriptedTransport();
  const lines: string[] = [];
  transport.rules.set('log_line', (args) => void lines.push(String(args.line)));
  const ctx: SyncContext = {
    bridge: createBridge(transport, () => {}),
    engine: createEngineStore(),
    view: createViewStore(),
    steps: { ...DEFAULT_STEPS, introduction: { ...DEFAULT_STEPS.introduction, respond: () => intro.shift() ?? 'inactive' } },
  };
  return { transport, ctx, lines };
}

describe('the celebration of a first stream', () => {
  type Case = {
    name: string;
    before: ReturnType<typeof state> | null;
    after: ReturnType<typeof state>;
    open?: PageDialog;
    shows: boolean;
  };
  const cases: Case[] = [
    { name: 'a paired device streaming for the first time', before: state({}), after: state(streaming), shows: true },
    { name: 'one that is not in the previous paired list', before: state({}, 'absent'), after: state(streaming), shows: true },
    { name: 'one that streamed before', before: state({}, 100), after: state(streaming, 100), shows: false },
    { name: 'the first state of the page', before: null, after: state(streaming), shows: false },
    { name: 'a stream that was already running', before: state(streaming), after: state(streaming), shows: false },
    { name: 'a session without a paired id', before: state({}), after: state({ ...streaming, pairedId: null }), shows: false },
    { name: 'while another dialog is open', before: state({}), after: state(streaming), open: { kind: 'forget', pairedId: PAIRED_ID }, shows: false },
  ];
  test.each(cases)('$name: shown $shows', async ({ before, after, open, shows }) => {
    const { ctx, lines } = setup();
    if (before) applyState(ctx, before);
    if (open) ctx.view.setState({ dialog: open });
    applyState(ctx, after);
    await settle();
    const dialog = ctx.view.getState().dialog;
    if (shows) {
      expect(dialog).toEqual({ kind: 'connected', device: 'Desk tablet' });
      expect(lines).toEqual(['screen connected-dialog']);
    } else {
      expect(dialog).toEqual(open ?? null);
      expect(lines).toEqual([]);
    }
  });

  test('the name falls back from the display name to the device to nothing', () => {
    for (const [session, name] of [
      [{ ...streaming, displayName: null }, 'Tab'],
      [{ ...streaming, displayName: null, device: null }, ''],
    ] as const) {
      const { ctx } = setup();
      applyState(ctx, state({}));
      applyState(ctx, state(session));
      expect(ctx.view.getState().dialog).toEqual({ kind: 'connected', device: name });
    }
  });

  test.each([
    ['ends', false, []],
    ['connected', true, ['screen onboarding.connected']],
  ] as const)('an introduction that %s takes the stream instead', async (response, stillActive, logged) => {
    const { ctx, lines } = setup(['stays', response]);
    ctx.view.setState({ intro: { ...ctx.view.getState().intro, active: true } });
    applyState(ctx, state({}));
    applyState(ctx, state(streaming));
    await settle();
    expect(ctx.view.getState().dialog).toBeNull();
    expect(ctx.view.getState().intro.active).toBe(stillActive);
    expect(lines).toEqual(logged);
  });
});

test('each accepted state is counted and the dialog memory follows it', () => {
  const { ctx } = setup();
  ctx.view.setState({ memory: { cancelledCode: '111111', dismissedPrompt: null } });
  applyState(ctx, appStateSchema.parse({ ...state({}), pairing: { code: '111111' } }));
  expect(ctx.view.getState().memory.cancelledCode).toBe('111111');
  applyState(ctx, appStateSchema.parse({ ...state({}), pairing: { code: '222222' } }));
  expect(ctx.view.getState().memory.cancelledCode).toBeNull();
  expect(ctx.engine.getState().received).toBe(2);
});
