import type { Wording } from '../i18n/words';
import type { SyncContext } from '../sync/context';
import { resolveTray, trayWords } from './words';

export interface TraySync {
  /** Something the words depend on outside the stores changed (the language). */
  redraw(): void;
  stop(): void;
}

/**
 * Pushes the tray's words whenever what they say changes: on every change
 * of the stores (and every `redraw`) they are resolved in the current
 * language and sent only when their serialised form differs from the last
 * one sent.
 */
export function startTraySync(ctx: SyncContext, say: () => (w: Wording) => string): TraySync {
  const { bridge, engine, view } = ctx;
  let sent: string | null = null;
  let running = true;
  const push = () => {
    if (!running) return;
    const { state, update } = engine.getState();
    const resolved = resolveTray(trayWords(state, view.getState().memory, update), say());
    const serialised = JSON.stringify(resolved);
    if (serialised === sent) return;
    sent = serialised;
    bridge.updateTray(resolved);
  };
  const unsubscribeEngine = engine.subscribe(push);
  const unsubscribeView = view.subscribe(push);
  push();
  return {
    redraw: push,
    stop() {
      running = false;
      unsubscribeEngine();
      unsubscribeView();
    },
  };
}
