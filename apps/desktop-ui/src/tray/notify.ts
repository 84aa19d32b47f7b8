import type { Notification } from '../bridge/schemas';
import { selectWifiOnly } from '../stores/engine-store';
import { activeLocale } from '../i18n/locales';
import { createSay } from '../i18n/say';
import type { PageSteps, SyncContext } from '../sync/context';
import { notificationWords } from './words';

/** The web view's preferred language, as the language provider reads it. */
function webViewLanguage(): string | null {
  return globalThis.navigator?.language || null;
}

/** Resolves one notification in the language chosen now and hands it to the shell. */
export function showNotification(ctx: SyncContext, notification: Notification, systemTag: string | null): void {
  const s = ctx.engine.getState();
  // A fixed resolver of this moment's language; the system's own words are
  // not given a translation beside them here.
  const say = createSay(activeLocale(s.ui.language, systemTag));
  const { title, body } = notificationWords(notification, selectWifiOnly(s));
  ctx.bridge.notify(say(title), say(body));
}

/**
 * The notification step: notifications that come before the UI settings
 * are loaded wait, in order, and go out once they are; later ones at once.
 */
export function createNotificationStep(systemTag: () => string | null = webViewLanguage): PageSteps['notification'] {
  const waiting = new Map<SyncContext, Notification[]>();
  return (ctx, notification) => {
    const queue = waiting.get(ctx);
    if (queue) {
      queue.push(notification);
      return;
    }
    if (ctx.engine.getState().uiLoaded) {
      showNotification(ctx, notification, systemTag());
      return;
    }
    const held = [notification];
    waiting.set(ctx, held);
    const unsubscribe = ctx.engine.subscribe((s) => {
      if (!s.uiLoaded) return;
      unsubscribe();
      waiting.delete(ctx);
      for (const n of held) showNotification(ctx, n, systemTag());
    });
  };
}
