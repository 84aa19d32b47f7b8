import { useEffect, useRef } from 'preact/hooks';
import type { Unlisten } from '../bridge/transport';
import { dialogIdentity, engineDialog } from '../dialogs/engine-dialog';
import type { SyncContext } from './context';

/**
 * Resolves after the next paint: at the next animation frame, or, while the
 * document is hidden (when frames are not drawn), at the next turn of the
 * event loop. A document hidden while waiting stops waiting for the frame.
 */
export function afterFirstPaint(doc: Document = document, win: Window = window): Promise<void> {
  return new Promise((resolve) => {
    if (doc.hidden) {
      setTimeout(resolve, 0);
      return;
    }
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      doc.removeEventListener('visibilitychange', onVisibility);
      resolve();
    };
    const onVisibility = () => {
      if (doc.hidden) setTimeout(finish, 0);
    };
    doc.addEventListener('visibilitychange', onVisibility);
    win.requestAnimationFrame(finish);
  });
}

export interface ShellSync {
  /** The page frame has been drawn (called once the frame is in the document). */
  frameDrawn(): void;
  stop(): void;
}

/**
 * The page's side of the hand-shake with the shell: `ready` once the frame
 * is painted and the notification listener is in place, then every
 * notification (held or new) goes to the notification step; `show_window`
 * each time a new pairing or orientation dialog comes up.
 */
export function startShellSync(ctx: SyncContext, nextPaint: () => Promise<void> = afterFirstPaint): ShellSync {
  const { bridge, engine, view, steps } = ctx;
  let running = true;
  let drawn = false;
  let listening = false;
  let readySent = false;
  let unlisten: Unlisten | null = null;

  const maybeReady = () => {
    if (!running || readySent || !drawn || !listening) return;
    readySent = true;
    void nextPaint()
      .then(() => (running ? bridge.ready() : []))
      .then((held) => {
        for (const notification of held) if (running) steps.notification(ctx, notification);
      });
  };

  void bridge
    .onNotification((notification) => {
      if (running) steps.notification(ctx, notification);
    })
    .then((u) => {
      if (!running) {
        u();
        return;
      }
      unlisten = u;
      listening = true;
      maybeReady();
    });

  let identity = '';
  const followDialog = () => {
    const next = dialogIdentity(engineDialog(engine.getState().state, view.getState().memory));
    if (next === identity) return;
    identity = next;
    if (next !== '') bridge.showWindow();
  };
  const unsubscribeEngine = engine.subscribe(followDialog);
  const unsubscribeView = view.subscribe(followDialog);
  followDialog();

  return {
    frameDrawn() {
      drawn = true;
      maybeReady();
    },
    stop() {
      running = false;
      unsubscribeEngine();
      unsubscribeView();
      unlisten?.();
      unlisten = null;
    },
  };
}

/** Runs the hand-shake while mounted; `drawn` turns true once the frame is on screen. */
export function useShellSync(ctx: SyncContext, drawn: boolean): void {
  const sync = useRef<ShellSync | null>(null);
  useEffect(() => {
    const s = startShellSync(ctx);
    sync.current = s;
    return () => {
      s.stop();
      sync.current = null;
    };
  }, [ctx]);
  useEffect(() => {
    if (drawn) sync.current?.frameDrawn();
  }, [drawn, ctx]);
}
