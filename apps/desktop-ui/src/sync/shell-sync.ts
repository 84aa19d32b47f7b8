import { useCallback, useEffect, useRef } from 'preact/hooks';
import type { Unlisten } from '../bridge/transport';
import { dialogIdentity, engineDialog } from '../dialogs/engine-dialog';
import type { Wording } from '../i18n/words';
import { startTraySync, type TraySync } from '../tray/tray-sync';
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

/**
 * Runs the hand-shake while mounted and gives the function to call once the
 * frame is on screen. The tray's words follow the stores and `say`, the
 * page's language.
 */
export function useShellSync(ctx: SyncContext, say: (w: Wording) => string): () => void {
  const sync = useRef<ShellSync | null>(null);
  const tray = useRef<TraySync | null>(null);
  const drawn = useRef(false);
  const language = useRef(say);
  language.current = say;
  useEffect(() => {
    const s = startShellSync(ctx);
    const t = startTraySync(ctx, () => language.current);
    sync.current = s;
    tray.current = t;
    if (drawn.current) s.frameDrawn();
    return () => {
      s.stop();
      t.stop();
      sync.current = null;
      tray.current = null;
    };
  }, [ctx]);
  useEffect(() => tray.current?.redraw(), [say]);
  return useCallback(() => {
    drawn.current = true;
    sync.current?.frameDrawn();
  }, []);
}
