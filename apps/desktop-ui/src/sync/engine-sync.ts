import { useEffect } from 'preact/hooks';
import type { AccountView } from '../bridge/schemas';
import type { Unlisten } from '../bridge/transport';
import { INTRODUCTION_VERSION } from '../intro/state';
import { applyState } from './apply-state';
import type { SyncContext } from './context';

/**
 * Start-up: listens to the native side's events and asks for what it knows.
 * An event that arrives before the matching query answers wins over that
 * answer. Nothing is written to a store once stopped, and every listener is
 * removed, also one whose registration completes after the stop.
 */
export function startEngineSync(ctx: SyncContext): () => void {
  const { bridge, engine, steps } = ctx;
  let running = true;
  const unlisteners: Unlisten[] = [];
  let accountEventSeen = false;
  let updateEventSeen = false;
  let askedAccountForFirstState = false;

  const keep = (registration: Promise<Unlisten>): Promise<void> =>
    registration.then((unlisten) => {
      if (running) unlisteners.push(unlisten);
      else unlisten();
    });

  const storeAccountAnswer = (view: AccountView | null) => {
    if (running && !accountEventSeen) engine.setState({ account: view });
  };

  const stateListener = keep(
    bridge.onState((state) => {
      if (!running) return;
      const first = engine.getState().received === 0;
      applyState(ctx, state);
      if (first && !accountEventSeen && engine.getState().account === null && !askedAccountForFirstState) {
        askedAccountForFirstState = true;
        void bridge.accountState().then(storeAccountAnswer);
      }
    }),
  );

  void keep(
    bridge.onShown(() => {
      if (running) bridge.logLine('window shown');
    }),
  );

  void keep(
    bridge.onUpdate((view) => {
      if (!running) return;
      updateEventSeen = true;
      engine.setState({ update: view });
    }),
  )
    .then(() => (running ? bridge.updateState() : null))
    .then((view) => {
      if (running && view !== null && !updateEventSeen) engine.setState({ update: view });
    });

  void keep(
    bridge.onAccount((view) => {
      if (!running) return;
      accountEventSeen = true;
      engine.setState({ account: view });
    }),
  );

  void Promise.all([bridge.appInfo(), bridge.uiSettings(), bridge.startAtSignIn()]).then(([info, ui, startAtSignIn]) => {
    if (!running) return;
    engine.setState((s) => ({ info, ui: ui ?? s.ui, uiLoaded: true, startAtSignIn }));
    if (ui && ui.introductionCompletedVersion < INTRODUCTION_VERSION) {
      const known = engine.getState().state;
      if (known && known.paired.length > 0) steps.introduction.finish(ctx, 'not needed');
      else steps.introduction.start(ctx);
    }
  });

  // Asked once the state listener is in place, so that no state falls
  // between the answer and the first event.
  void stateListener
    .then(() => (running ? bridge.getState() : null))
    .then((state) => {
      if (!running) return;
      if (state !== null && engine.getState().received === 0) applyState(ctx, state);
      void bridge.accountState().then(storeAccountAnswer);
    });

  return () => {
    running = false;
    for (const unlisten of unlisteners.splice(0)) unlisten();
  };
}

/** Runs start-up once while the page is mounted. */
export function useEngineSync(ctx: SyncContext): void {
  useEffect(() => startEngineSync(ctx), [ctx]);
}
