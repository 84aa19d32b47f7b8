// The introduction as a plain value and the pure moves between its steps.
// The steps are worked out afresh from the state and the app facts at every
// move, so a driver that goes missing (or comes back) adds (or drops) the
// repair step on the way.
import type { AppInfo, AppState } from '../bridge/schemas';
import { FIRST_VIRTUAL_DISPLAY_BUILD, platformOf } from '../devices/view';
import type { Words } from '../i18n/words';

/** UI settings whose completed version is below this show the introduction at start. */
export const INTRODUCTION_VERSION = 1;
/** How long the search step looks before it offers the checks by itself. */
export const NOTHING_FOUND_AFTER_MS = 20_000;

export type IntroStep = 'welcome' | 'getApp' | 'connect' | 'repair' | 'find' | 'connected';
export type IntroDevice = 'android' | 'apple';
export type IntroChoice = 'installed' | IntroDevice;

export interface ConnectedWords {
  title: Words;
  body: Words;
  controls: Words;
}

/** The introduction's state: a plain value, changed only through its actions. */
export interface IntroState {
  active: boolean;
  /** Started again from Help rather than at a first start. */
  replay: boolean;
  step: IntroStep;
  /** When the current search began, in milliseconds. */
  findSince: number;
  checksAsked: boolean;
  connected: ConnectedWords | null;
  /** The outcome of the repair that failed on the repair step. */
  repairFailure: string | null;
  /** The device the user said they have, on the get-app step. */
  device: IntroDevice | null;
}

export const INACTIVE: IntroState = {
  active: false,
  replay: false,
  step: 'welcome',
  findSince: 0,
  checksAsked: false,
  connected: null,
  repairFailure: null,
  device: null,
};

export type IntroEnd = 'done' | 'skipped' | 'not needed';

export interface Release {
  usb: boolean;
  apple: boolean;
}

export function releaseOf(wifiOnly: boolean): Release {
  return { usb: !wifiOnly, apple: false };
}

/**
 * The part that makes the extra monitor is missing: the engine says so, or
 * it is ready but can only mirror, on a system that could do better and can
 * repair it.
 */
export function driverMissing(state: AppState | null, info: AppInfo | null): boolean {
  if (!state) return false;
  if (info?.osName === 'windows' && info.osBuild !== null && info.osBuild < FIRST_VIRTUAL_DISPLAY_BUILD) return false;
  if (!platformOf(info).canRepair) return false;
  const engine = state.engine;
  return engine.problem?.kind === 'driverMissing' || (engine.state === 'ready' && engine.mode === 'mirror');
}

export function introSteps(release: Release, missing: boolean): IntroStep[] {
  const steps: IntroStep[] = ['welcome', 'getApp'];
  if (release.usb) steps.push('connect');
  if (missing) steps.push('repair');
  steps.push('find');
  return steps;
}

/** The pips under the introduction: how many, and which one is lit (from 0). */
export function pipsOf(step: IntroStep, release: Release): { index: number; count: number } {
  const count = release.usb ? 4 : 3;
  const index: Record<IntroStep, number> = {
    welcome: 0,
    getApp: 1,
    connect: 2,
    repair: release.usb ? 2 : 1,
    find: count - 1,
    connected: count - 1,
  };
  return { index: index[step], count };
}

/** Moves to a step: the same step changes nothing; another forgets a failed repair; the search starts afresh. */
export function moveTo(intro: IntroState, step: IntroStep, now: number): IntroState {
  if (step === intro.step) return intro;
  const next = { ...intro, step, repairFailure: null };
  return step === 'find' ? { ...next, findSince: now, checksAsked: false } : next;
}

export function introStarted(replay: boolean, now: number): IntroState {
  return { ...INACTIVE, active: true, replay, findSince: now };
}

/** Where a step stands in the list; one not in it counts as the step before "find" going on, and as "find" going back. */
function positionOf(steps: IntroStep[], step: IntroStep, notListed: 'beforeFind' | 'atFind'): number {
  const at = steps.indexOf(step);
  if (at >= 0) return at;
  const find = steps.indexOf('find');
  return notListed === 'beforeFind' ? find - 1 : find;
}

export function introNext(intro: IntroState, steps: IntroStep[], now: number): IntroState {
  const at = positionOf(steps, intro.step, 'beforeFind');
  const next = steps[at + 1];
  return next === undefined ? intro : moveTo(intro, next, now);
}

export function introBack(intro: IntroState, steps: IntroStep[], now: number): IntroState {
  if (intro.step === 'getApp' && intro.device !== null) return { ...intro, device: null };
  const at = positionOf(steps, intro.step, 'atFind');
  if (at <= 0) return intro;
  return moveTo(intro, steps[at - 1]!, now);
}

export function introChoose(intro: IntroState, choice: IntroChoice, steps: IntroStep[], now: number): IntroState {
  if (intro.step !== 'getApp') return intro;
  if (choice === 'installed') return introNext({ ...intro, device: null }, steps, now);
  return { ...intro, device: choice };
}

export type FindState = 'found' | 'nothingYet' | 'looking';

export function findState(intro: Pick<IntroState, 'findSince' | 'checksAsked'>, rows: number, now: number): FindState {
  if (rows > 0) return 'found';
  if (intro.checksAsked || now - intro.findSince >= NOTHING_FOUND_AFTER_MS) return 'nothingYet';
  return 'looking';
}
