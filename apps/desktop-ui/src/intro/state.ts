/** UI settings whose completed version is below this show the introduction at start. */
export const INTRODUCTION_VERSION = 1;

export type IntroStep = 'welcome' | 'getApp' | 'connect' | 'repair' | 'find' | 'connected';

/** The introduction's state: a plain value, changed only through its actions. */
export interface IntroState {
  active: boolean;
  /** Started again from Help rather than at a first start. */
  replay: boolean;
  step: IntroStep;
  /** When the current search began, in milliseconds. */
  findSince: number;
  checksAsked: boolean;
  connected: { title: unknown; body: unknown; controls: unknown } | null;
  repairFailure: string | null;
  device: 'android' | 'apple' | null;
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
