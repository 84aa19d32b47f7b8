// The introduction's actions over the view store, and the steps by which
// start-up and each accepted state reach it. The moves themselves are the
// pure ones beside this file; here they meet the clock, the log and the
// native side.
import type { AppInfo, AppState, RepairOutcome } from '../bridge/schemas';
import { repairActions } from '../devices/actions';
import { devicesView, platformOf, sessionDeviceName, type NearbyRow } from '../devices/view';
import { words } from '../i18n/words';
import { saveUiSettings } from '../settings/actions';
import type { PageSteps, SyncContext } from '../sync/context';
import {
  driverMissing,
  INACTIVE,
  INTRODUCTION_VERSION,
  introBack,
  introChoose,
  introNext,
  introStarted,
  introSteps,
  moveTo,
  releaseOf,
  type ConnectedWords,
  type IntroChoice,
  type IntroEnd,
  type IntroState,
  type IntroStep,
} from './state';

/** The steps as they stand now. */
export function currentSteps(state: AppState | null, info: AppInfo | null): IntroStep[] {
  return introSteps(releaseOf(platformOf(info).wifiOnly), driverMissing(state, info));
}

/** The search step's rows: the nearby rows that can be connected or set up for the cable. */
export function findRows(state: AppState | null, info: AppInfo | null): NearbyRow[] {
  if (!state) return [];
  return devicesView(state, platformOf(info)).nearby.filter((row) =>
    row.buttons.some((b) => b.action === 'connect' || b.action === 'useCable'),
  );
}

export function connectedWords(state: AppState): ConnectedWords {
  const mirror = state.engine.mode === 'mirror';
  const device = sessionDeviceName(state);
  return {
    title: words(mirror ? 'desktop.intro.connected.titleMirror' : 'desktop.intro.connected.title', { device }),
    body: words(mirror ? 'desktop.intro.connected.bodyMirror' : 'desktop.intro.connected.body'),
    controls: words('desktop.intro.connected.controls'),
  };
}

export function introActions(ctx: SyncContext, now: () => number = Date.now) {
  const { bridge, engine, view } = ctx;
  const intro = () => view.getState().intro;
  const steps = () => currentSteps(engine.getState().state, engine.getState().info);
  const change = (next: IntroState) => {
    const before = intro();
    if (next === before) return;
    view.setState({ intro: next, linkCopied: false });
    if (next.active && (!before.active || before.step !== next.step)) bridge.logLine(`screen onboarding.${next.step}`);
  };
  const actions = {
    start(replay: boolean): void {
      bridge.logLine(`introduction started (${replay ? 'help' : 'first run'})`);
      change(introStarted(replay, now()));
    },
    next: () => change(introNext(intro(), steps(), now())),
    back: () => change(introBack(intro(), steps(), now())),
    choose(choice: IntroChoice): void {
      if (intro().step !== 'getApp') return;
      bridge.logLine(`introduction device ${choice}`);
      change(introChoose(intro(), choice, steps(), now()));
    },
    notNow: () => change(moveTo(intro(), 'find', now())),
    searchAgain(): void {
      bridge.refresh();
      change({ ...intro(), findSince: now(), checksAsked: false });
    },
    showChecks: () => change({ ...intro(), checksAsked: true }),
    async copyLink(address: string): Promise<void> {
      view.setState({ linkCopied: await bridge.copyText(address) });
    },
    /** Runs the repair from the repair step; its outcome moves on or stays with the failure. */
    repair(): Promise<void> {
      return repairActions(ctx).run('introduction', (outcome: RepairOutcome) => {
        const shown = intro();
        if (!shown.active || shown.step !== 'repair') return false;
        if (outcome === 'done' || outcome === 'restartNeeded') change(moveTo(shown, 'find', now()));
        else change({ ...shown, repairFailure: outcome });
        return true;
      });
    },
    finish(reason: IntroEnd): void {
      bridge.logLine(reason === 'skipped' ? `introduction skipped at ${intro().step}` : `introduction ${reason}`);
      view.setState({ intro: INACTIVE, linkCopied: false, page: 'devices' });
      if (engine.getState().ui.introductionCompletedVersion < INTRODUCTION_VERSION) {
        void saveUiSettings(ctx, { introductionCompletedVersion: INTRODUCTION_VERSION });
      }
    },
  };
  return actions;
}

/** How start-up and each accepted state reach the introduction. */
export const INTRODUCTION_STEPS: PageSteps['introduction'] = {
  respond(ctx, state, previous) {
    const shown = ctx.view.getState().intro;
    if (!shown.active) return 'inactive';
    if (shown.step === 'connected') return 'stays';
    if (previous === null && !shown.replay && state.paired.length > 0) return 'ends';
    const streaming = state.session.state === 'streaming';
    if (streaming && previous?.session.state !== 'streaming') {
      // The caller logs this step: it is reached by a state, not by a press.
      ctx.view.setState({ intro: { ...moveTo(shown, 'connected', Date.now()), connected: connectedWords(state) }, linkCopied: false });
      return 'connected';
    }
    return 'stays';
  },
  start: (ctx) => introActions(ctx).start(false),
  finish: (ctx, reason) => introActions(ctx).finish(reason),
};
