import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { ScriptedTransport, settle } from '../bridge/testing';
import { device, infoOf, KEY_A, paired, session, show, stateOf } from '../devices/testing';
import { applyState } from '../sync/apply-state';
import { DEFAULT_STEPS } from '../sync/context';
import { keptLogLines, testContext } from '../sync/testing';
import { findRows, INTRODUCTION_STEPS, introActions } from './actions';
import {
  driverMissing,
  findState,
  INACTIVE,
  introBack,
  introNext,
  introStarted,
  introSteps,
  NOTHING_FOUND_AFTER_MS,
  pipsOf,
  releaseOf,
  type IntroStep,
} from './state';

const START = Date.UTC(2026, 0, 5, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(START);
});
afterEach(() => vi.useRealTimers());

function setup(facts: Record<string, unknown> = {}) {
  const transport = new ScriptedTransport();
  const lines = keptLogLines(transport);
  transport.rules.set('refresh', () => null);
  transport.rules.set('save_ui_settings', () => true);
  const ctx = testContext(transport, { ...DEFAULT_STEPS, introduction: INTRODUCTION_STEPS });
  // The introduction runs once the window's settings are known.
  ctx.engine.setState({ info: infoOf(facts), uiLoaded: true });
  return { transport, ctx, lines, intro: () => ctx.view.getState().intro, actions: introActions(ctx) };
}

const MIRRORING = { engine: { state: 'ready', mode: 'mirror' } };

describe('steps and pips', () => {
  test.each([
    ['Wi-Fi only', true, false, ['welcome', 'getApp', 'find'], [0, 1, 2], 3],
    ['with USB', false, false, ['welcome', 'getApp', 'connect', 'find'], [0, 1, 2, 3], 4],
    ['Wi-Fi only, driver missing', true, true, ['welcome', 'getApp', 'repair', 'find'], [0, 1, 1, 2], 3],
    ['with USB, driver missing', false, true, ['welcome', 'getApp', 'connect', 'repair', 'find'], [0, 1, 2, 2, 3], 4],
  ])('%s', (_name, wifiOnly, missing, steps, pips, count) => {
    const release = releaseOf(wifiOnly);
    const list = introSteps(release, missing);
    expect(list).toEqual(steps);
    expect(list.map((s) => pipsOf(s, release))).toEqual(pips.map((index) => ({ index, count })));
    expect(pipsOf('connected', release)).toEqual({ index: count - 1, count });
  });

  test.each([
    ['no state yet', null, {}, false],
    ['the engine says so', { engine: { state: 'failed', problem: { kind: 'driverMissing' } } }, {}, true],
    ['ready but only mirroring', MIRRORING, {}, true],
    ['mirroring on a Windows build that cannot extend', MIRRORING, { osName: 'windows', osBuild: 18363 }, false],
    ['mirroring on a Windows build that can', MIRRORING, { osName: 'windows', osBuild: 22631 }, true],
    ['mirroring on macOS, which has no repair', MIRRORING, { osName: 'macos' }, false],
    ['extending', { engine: { state: 'ready', mode: 'extend' } }, {}, false],
  ])('driver missing: %s', (_name, state, facts, missing) => {
    expect(driverMissing(state === null ? null : stateOf(state), infoOf(facts))).toBe(missing);
  });

  test.each<[string, IntroStep, IntroStep, IntroStep]>([
    ['welcome', 'welcome', 'getApp', 'welcome'],
    ['find at the end', 'find', 'find', 'connect'],
    ['a repair step no longer listed', 'repair', 'find', 'connect'],
    ['the connected step', 'connected', 'find', 'connect'],
  ])('next and back from %s', (_name, step, next, back) => {
    const steps = introSteps(releaseOf(false), false);
    const at = { ...introStarted(false, 0), step };
    expect(introNext(at, steps, 1).step).toBe(next);
    expect(introBack(at, steps, 1).step).toBe(back);
  });

  test('the search: found once a row is listed, else nothing yet after the checks or 20 s', () => {
    const since = { findSince: 1000, checksAsked: false };
    expect(findState(since, 0, 1000 + NOTHING_FOUND_AFTER_MS - 1)).toBe('looking');
    expect(findState(since, 0, 1000 + NOTHING_FOUND_AFTER_MS)).toBe('nothingYet');
    expect(findState({ ...since, checksAsked: true }, 0, 1000)).toBe('nothingYet');
    expect(findState({ ...since, checksAsked: true }, 1, 1000 + NOTHING_FOUND_AFTER_MS)).toBe('found');
  });
});

describe('introActions', () => {
  test('a first run through every step with USB, logging each screen once', async () => {
    const { ctx, lines, intro, actions } = setup({ firstRelease: false });
    actions.start(false);
    expect(intro()).toMatchObject({ active: true, replay: false, step: 'welcome', findSince: START });
    actions.next();
    actions.choose('installed');
    expect(intro()).toMatchObject({ step: 'connect', device: null });
    vi.setSystemTime(START + 5000);
    actions.next();
    actions.next();
    expect(intro()).toMatchObject({ step: 'find', findSince: START + 5000, checksAsked: false });
    await settle();
    expect(lines).toEqual([
      'introduction started (first run)',
      'screen onboarding.welcome',
      'screen onboarding.getApp',
      'introduction device installed',
      'screen onboarding.connect',
      'screen onboarding.find',
    ]);
    expect(ctx.view.getState().linkCopied).toBe(false);
  });

  test('Back on getApp after choosing Android returns to the choice, not to welcome', async () => {
    const { lines, intro, actions } = setup();
    actions.start(true);
    actions.next();
    actions.choose('android');
    expect(intro()).toMatchObject({ step: 'getApp', device: 'android' });
    actions.back();
    expect(intro()).toMatchObject({ step: 'getApp', device: null });
    actions.back();
    expect(intro().step).toBe('welcome');
    actions.back();
    expect(intro().step).toBe('welcome');
    await settle();
    expect(lines).toEqual([
      'introduction started (help)',
      'screen onboarding.welcome',
      'screen onboarding.getApp',
      'introduction device android',
      'screen onboarding.welcome',
    ]);
  });

  test('a choice is taken only on getApp', async () => {
    const { lines, intro, actions } = setup();
    actions.start(false);
    actions.choose('apple');
    expect(intro().device).toBeNull();
    await settle();
    expect(lines).not.toContain('introduction device apple');
  });

  test('on find the empty box comes after 20 s, or at once with the checks; Search again restarts the 20 s', () => {
    const { ctx, transport, intro, actions } = setup();
    actions.start(false);
    actions.notNow();
    const search = () => findState(intro(), findRows(ctx.engine.getState().state, ctx.engine.getState().info).length, Date.now());
    vi.setSystemTime(START + NOTHING_FOUND_AFTER_MS - 1000);
    expect(search()).toBe('looking');
    vi.setSystemTime(START + NOTHING_FOUND_AFTER_MS);
    expect(search()).toBe('nothingYet');
    actions.searchAgain();
    expect(transport.invoked('refresh')).toBe(1);
    expect(search()).toBe('looking');
    actions.showChecks();
    expect(search()).toBe('nothingYet');
    actions.searchAgain();
    vi.setSystemTime(START + 2 * NOTHING_FOUND_AFTER_MS - 1);
    expect(search()).toBe('looking');
    applyState(ctx, stateOf({ devices: [device('Tab')] }));
    expect(search()).toBe('found');
  });

  test.each([
    ['a connect button', device('Tab'), 1],
    ['no button', device('Tab', { canConnect: false }), 0],
    ['only a way to allow it on the device', device('Tab', { link: 'usb', canConnect: false, action: 'allowOnDevice' }), 0],
  ])('the search lists a device with %s', (_name, found, rows) => {
    expect(findRows(stateOf({ devices: [found] }), infoOf()).length).toBe(rows);
  });

  test('Copy link keeps the answer until the introduction changes', async () => {
    const { ctx, transport, actions } = setup();
    actions.start(false);
    actions.next();
    const copying = actions.copyLink('https://download.kivora.example');
    expect(transport.pending[0]!.args).toEqual({ text: 'https://download.kivora.example' });
    transport.take('copy_text').answer(true);
    await copying;
    expect(ctx.view.getState().linkCopied).toBe(true);
    actions.choose('apple');
    expect(ctx.view.getState().linkCopied).toBe(false);
  });

  test.each([
    ['done', 'done', 'introduction done'],
    ['skipped', 'skipped', 'introduction skipped at getApp'],
    ['not needed', 'not needed', 'introduction not needed'],
  ] as const)('finishing %s saves the version once and shows the devices', async (_name, reason, line) => {
    const { ctx, transport, lines, intro, actions } = setup();
    ctx.view.setState({ page: 'help' });
    actions.start(true);
    actions.next();
    actions.finish(reason);
    await settle();
    expect(intro()).toEqual(INACTIVE);
    expect(ctx.view.getState().page).toBe('devices');
    expect(lines.at(-1)).toBe(line);
    expect(ctx.engine.getState().ui.introductionCompletedVersion).toBe(1);
    expect(transport.invoked('save_ui_settings')).toBe(1);
    // Already saved: a replay finishing again saves nothing.
    actions.start(true);
    actions.finish('done');
    await settle();
    expect(transport.invoked('save_ui_settings')).toBe(1);
  });
});

describe('the repair step', () => {
  function onRepair() {
    const s = setup({ osName: 'windows', osBuild: 22631 });
    applyState(s.ctx, stateOf(MIRRORING));
    s.actions.start(false);
    s.actions.next();
    s.actions.choose('installed');
    expect(s.intro().step).toBe('repair');
    return s;
  }

  test.each([
    ['failed', 'failed'],
    ['missing', 'missing'],
  ] as const)('a %s repair stays, records the outcome and shows no message', async (_name, outcome) => {
    const { ctx, transport, intro, actions, lines } = onRepair();
    const running = actions.repair();
    expect(ctx.view.getState().repairRunning).toBe(true);
    transport.take('repair').answer(outcome);
    await running;
    expect(intro()).toMatchObject({ step: 'repair', repairFailure: outcome });
    expect(ctx.view.getState().dialog).toBeNull();
    expect(lines).toContain('repair started (introduction)');
    // Moving on forgets the failure.
    actions.notNow();
    expect(intro()).toMatchObject({ step: 'find', repairFailure: null });
  });

  test.each([
    ['done', 'desktop.repair.done'],
    ['restartNeeded', 'desktop.repair.restart'],
  ] as const)('a repair that ends %s moves to find, and its message follows', async (outcome, body) => {
    const { ctx, transport, intro, actions } = onRepair();
    const running = actions.repair();
    transport.take('repair').answer(outcome);
    await running;
    expect(intro().step).toBe('find');
    const dialog = ctx.view.getState().dialog;
    expect(dialog?.kind === 'message' ? show(dialog.body) : null).toBe(body);
  });
});

describe('following the states', () => {
  const withPaired = { paired: [paired(KEY_A, 'Tab')] };

  test('a first run whose first state has a paired device ends as not needed', async () => {
    const { ctx, lines, intro, actions } = setup();
    actions.start(false);
    applyState(ctx, stateOf(withPaired));
    await settle();
    expect(intro().active).toBe(false);
    expect(lines.at(-1)).toBe('introduction not needed');
  });

  test('a replay, or a first run past its first state, goes on', () => {
    const replay = setup();
    replay.actions.start(true);
    applyState(replay.ctx, stateOf(withPaired));
    expect(replay.intro().active).toBe(true);

    const later = setup();
    applyState(later.ctx, stateOf());
    later.actions.start(false);
    applyState(later.ctx, stateOf(withPaired));
    expect(later.intro().active).toBe(true);
  });

  test.each([
    ['extend', 'desktop.intro.connected.title', 'desktop.intro.connected.body'],
    ['mirror', 'desktop.intro.connected.titleMirror', 'desktop.intro.connected.bodyMirror'],
  ])('a device that starts streaming shows the connected step (%s)', async (mode, title, body) => {
    const { ctx, lines, intro, actions } = setup();
    applyState(ctx, stateOf());
    actions.start(false);
    actions.next();
    applyState(ctx, stateOf({ engine: { state: 'ready', mode }, session: session('streaming', { device: 'Pixel Tablet', pairedId: `forget:${KEY_A}` }) }));
    const shown = intro();
    expect(shown.step).toBe('connected');
    expect(show(shown.connected!.title)).toBe(`${title}{device='Pixel Tablet'}`);
    expect(show(shown.connected!.body)).toBe(body);
    expect(show(shown.connected!.controls)).toBe('desktop.intro.connected.controls');
    await settle();
    expect(lines.at(-1)).toBe('screen onboarding.connected');
    // The introduction took the stream: no celebration dialog over it.
    expect(ctx.view.getState().dialog).toBeNull();
    // Once connected, further states leave it there.
    expect(ctx.steps.introduction.respond(ctx, stateOf(), null)).toBe('stays');
  });

  test('a stream that was already running when the introduction started moves nothing', () => {
    const { ctx, intro, actions } = setup();
    const streaming = stateOf({ session: session('streaming', { device: 'Tab' }) });
    applyState(ctx, streaming);
    actions.start(true);
    applyState(ctx, streaming);
    expect(intro().step).toBe('welcome');
  });
});
