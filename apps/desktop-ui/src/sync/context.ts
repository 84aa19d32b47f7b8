import type { Bridge } from '../bridge/bridge';
import type { AppState, Notification } from '../bridge/schemas';
import { updateMemory, type DialogMemory } from '../dialogs/engine-dialog';
import { INACTIVE, type IntroEnd } from '../intro/state';
import type { EngineStore } from '../stores/engine-store';
import type { ViewStore } from '../stores/view-store';

/** How the introduction answers a newly accepted state. */
export type IntroResponse =
  /** Not running: the state goes on to the connected-dialog check. */
  | 'inactive'
  /** Running and staying where it is. */
  | 'stays'
  /** It has nothing left to show: it ends as "not needed". */
  | 'ends'
  /** It moved to its "connected" step. */
  | 'connected';

/**
 * The steps of start-up and of applying a state that belong to other parts
 * of the page: the dialog memory, the introduction and what becomes of a
 * notification. The defaults keep the page consistent on their own; the
 * screens that own each step put their own in.
 */
export interface PageSteps {
  updateMemory(state: AppState, memory: DialogMemory): DialogMemory;
  introduction: {
    /** A state was accepted (`previous` is the one before it, if any). */
    respond(ctx: SyncContext, state: AppState, previous: AppState | null): IntroResponse;
    /** Start-up found the introduction not yet completed and nothing paired. */
    start(ctx: SyncContext): void;
    finish(ctx: SyncContext, reason: IntroEnd): void;
  };
  /** A notification that arrived by event or was held until the page was ready. */
  notification(ctx: SyncContext, notification: Notification): void;
}

export interface SyncContext {
  bridge: Bridge;
  engine: EngineStore;
  view: ViewStore;
  steps: PageSteps;
}

export const DEFAULT_STEPS: PageSteps = {
  updateMemory,
  introduction: {
    respond: (ctx) => (ctx.view.getState().intro.active ? 'stays' : 'inactive'),
    start: (ctx) => ctx.view.setState({ intro: { ...INACTIVE, active: true } }),
    finish: (ctx) => ctx.view.setState({ intro: INACTIVE }),
  },
  notification: () => {},
};
