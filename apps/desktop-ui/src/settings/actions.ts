// What the settings page's controls do. The window's own settings are kept
// by the native side as one object: a change shows at once, and the saves
// go out one after another, each with the whole object as it is by then.
import type { UiSettings } from '../bridge/schemas';
import type { SignInTexts } from '../bridge/bridge';
import type { EngineStore } from '../stores/engine-store';
import type { SyncContext } from '../sync/context';

/** The tail of each store's save queue: a save starts once the one before has finished. */
const queues = new WeakMap<EngineStore, Promise<void>>();

/**
 * Runs `work` once the native side's settings are in the store: at once when
 * they are, else in the same step that stores them, before anything else
 * can change them. Resolves when it has run.
 */
function onceLoaded(engine: EngineStore, work: () => void): Promise<void> {
  if (engine.getState().uiLoaded) {
    work();
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    const stop = engine.subscribe((s) => {
      if (!s.uiLoaded) return;
      stop();
      work();
      resolve();
    });
  });
}

/**
 * Merges `change` into the store's settings, and saves them once every
 * earlier save has finished. Before the native side's settings have arrived
 * the change waits for them: merged over the defaults, it would save, and
 * show, values the native side does not hold.
 */
export function saveUiSettings({ bridge, engine }: Pick<SyncContext, 'bridge' | 'engine'>, change: Partial<UiSettings>): Promise<void> {
  const merged = onceLoaded(engine, () => engine.setState((s) => ({ ui: { ...s.ui, ...change } })));
  const turn = (queues.get(engine) ?? Promise.resolve())
    .then(() => merged)
    .then(async () => {
      const saved = await bridge.saveUiSettings(engine.getState().ui);
      if (!saved) bridge.logLine('settings could not be saved');
    });
  queues.set(engine, turn);
  return turn;
}

export function settingsActions(ctx: SyncContext) {
  const { bridge, engine } = ctx;
  return {
    async setStartAtSignIn(on: boolean): Promise<void> {
      const accepted = await bridge.setStartAtSignIn(on);
      // A refusal leaves whatever the system has: ask it rather than guess.
      const now = accepted ? on : await bridge.startAtSignIn();
      engine.setState({ startAtSignIn: now });
      bridge.logLine(`start at sign-in ${on ? 'on' : 'off'}${accepted ? '' : ' refused'}`);
    },
    setLanguage: (language: UiSettings['language']) => saveUiSettings(ctx, { language }),
    setUpdateAutomatically: (updateAutomatically: boolean) => saveUiSettings(ctx, { updateAutomatically }),
    setShareUsageData: (shareUsageData: boolean) => saveUiSettings(ctx, { shareUsageData }),
    allowInput: (allowed: boolean) => bridge.allowInput(allowed),
  };
}

/**
 * The account area's actions. Those with a short answer give it back, so
 * that the section can show it as its error unless it is "ok".
 */
export function accountActions({ bridge }: Pick<SyncContext, 'bridge'>) {
  const log = (line: string) => bridge.logLine(`account: ${line}`);
  const answered = async (answer: Promise<string>, refused: (answer: string) => string): Promise<string> => {
    const a = await answer;
    if (a !== 'ok') log(refused(a));
    return a;
  };
  return {
    sendLink: (email: string, texts: SignInTexts) =>
      answered(bridge.sendSignInLink(email, texts), (a) => `the link was refused (${a})`),
    signInWithPassword: (email: string, password: string) =>
      answered(bridge.signInWithPassword(email, password), (a) => `the password sign-in was refused (${a})`),
    sendPasswordReset(email: string) {
      log('password reset');
      return answered(bridge.sendPasswordReset(email), (a) => `the password reset was refused (${a})`);
    },
    startLink() {
      log('show a code');
      return answered(bridge.startLink(), (a) => `no code (${a})`);
    },
    confirmLink() {
      log('the approval is accepted');
      return answered(bridge.confirmLink(), (a) => `the approval was not accepted (${a})`);
    },
    declineLink() {
      log('the approval is declined');
      bridge.cancelSignInLink();
    },
    approveCode(code: string) {
      log('approve a code');
      return answered(bridge.approveCode(code), (a) => `the code was refused (${a})`);
    },
    signOutOthers() {
      log('sign out other devices');
      return answered(bridge.signOutOthers(), (a) => `the other devices were not signed out (${a})`);
    },
    signOut() {
      log('sign out');
      bridge.signOut();
    },
    async testApprove(): Promise<boolean> {
      log('test approval');
      const ok = await bridge.testApprove();
      if (!ok) log('no test approval now');
      return ok;
    },
    cancelLink: () => bridge.cancelSignInLink(),
  };
}
