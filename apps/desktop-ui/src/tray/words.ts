// The words the page hands to the tray and to desktop notifications: the
// native side holds no catalogs, so it shows what the page resolved.
import type { TrayWords } from '../bridge/bridge';
import type { AppState, Notification, Problem, UpdateView } from '../bridge/schemas';
import { engineDialog, type DialogMemory } from '../dialogs/engine-dialog';
import { text, words, type Wording, type Words } from '../i18n/words';
import { deviceName, mainTurn, OTHER_PROBLEM, problemOf, problemWords, sessionDeviceName } from '../devices/view';

/** The longest tooltip, in UTF-16 code units. */
export const TOOLTIP_MAX = 127;

/** The tray's words before they are resolved. */
export interface TrayWording {
  tooltip: Words;
  open: Words;
  disconnect: Words;
  disconnectEnabled: boolean;
  turn: Words;
  turnId: string | null;
  turnTo: 'landscape' | 'portrait' | null;
  quit: Words;
  update: Words | null;
}

function tooltipWords(state: AppState | null, memory: DialogMemory): Words {
  if (!state) return words('desktop.tray.tooltip.starting');
  const dialog = engineDialog(state, memory);
  if (dialog?.kind === 'pairing') {
    if (dialog.forDevice === null) return words('desktop.tray.tooltip.pairingNewDevice');
    const named = (state.session.displayName ?? '').trim() !== '';
    return words('desktop.tray.tooltip.pairing', {
      device: named ? deviceName(state.session.displayName) : deviceName(dialog.forDevice),
    });
  }
  if (dialog?.kind === 'orientation') return words('desktop.tray.tooltip.orientation');
  const engine = state.engine;
  if (engine.state === 'failed' || (engine.state === 'ready' && engine.mode === 'mirror' && engine.problem !== null)) {
    return words('desktop.tray.tooltip.problem');
  }
  if (engine.state === 'starting') return words('desktop.tray.tooltip.starting');
  const device = sessionDeviceName(state);
  switch (state.session.state) {
    case 'streaming':
      return words('desktop.tray.tooltip.connected', { device });
    case 'reconnecting':
      return words('desktop.tray.tooltip.reconnecting', { device });
    case 'starting':
    case 'waiting':
    case 'inviting':
      return words('desktop.tray.tooltip.connecting', { device });
    default:
      return words('desktop.tray.tooltip.ready');
  }
}

export function trayWords(state: AppState | null, memory: DialogMemory, update: UpdateView | null): TrayWording {
  const turn = state ? mainTurn(state) : null;
  return {
    tooltip: tooltipWords(state, memory),
    open: words('desktop.tray.open'),
    disconnect: words('desktop.tray.disconnect'),
    disconnectEnabled: state?.session.canDisconnect ?? false,
    turn: words(turn?.to === 'landscape' ? 'desktop.session.turnLandscape' : 'desktop.session.turnPortrait'),
    turnId: turn?.pairedId ?? null,
    turnTo: turn?.to ?? null,
    quit: words('desktop.tray.quit'),
    update: update?.state === 'ready' ? words('desktop.update.ready.restart') : null,
  };
}

/** At most 127 code units: a longer text keeps 126, never half a surrogate pair, and ends in "…". */
export function clampTooltip(tooltip: string): string {
  if (tooltip.length <= TOOLTIP_MAX) return tooltip;
  let cut = tooltip.slice(0, TOOLTIP_MAX - 1);
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return `${cut}…`;
}

/** The tray's words in one language, as `update_tray` takes them. */
export function resolveTray(wording: TrayWording, say: (w: Wording) => string): TrayWords {
  return {
    tooltip: clampTooltip(say(wording.tooltip)),
    open: say(wording.open),
    disconnect: say(wording.disconnect),
    disconnectEnabled: wording.disconnectEnabled,
    turn: say(wording.turn),
    turnId: wording.turnId,
    turnTo: wording.turnTo,
    quit: say(wording.quit),
    update: wording.update === null ? null : say(wording.update),
  };
}

export interface NotificationWords {
  title: Wording;
  body: Wording;
}

function problemNotification(problem: Problem, device: Wording, wifiOnly: boolean): NotificationWords {
  const { title, message } = problemWords(problem, device, wifiOnly);
  return { title, body: message };
}

export function notificationWords(n: Notification, wifiOnly: boolean): NotificationWords {
  const device = deviceName(n.device);
  switch (n.kind) {
    case 'updateReady':
      return { title: words('desktop.update.ready.title', { version: n.version ?? '' }), body: words('desktop.update.ready.message') };
    case 'connected':
      return {
        title: words('desktop.notification.connected.title', { device }),
        body: words(n.link === 'wifi' ? 'desktop.session.status.connectedWifi' : 'desktop.session.status.connectedUsb', { device }),
      };
    case 'switched':
      return n.link === 'wifi'
        ? {
            title: words('desktop.notification.switchedToWifi.title', { device }),
            body: words('desktop.notification.switchedToWifi.body', { device }),
          }
        : {
            title: words('desktop.notification.switchedToUsb.title', { device }),
            body: words('desktop.notification.switchedToUsb.body', { device }),
          };
    case 'disconnected':
      return {
        title: words('desktop.notification.disconnected.title', { device }),
        body: words('desktop.notification.disconnected.body', { device }),
      };
    case 'pairingCode':
      return {
        title: words('desktop.notification.pairingCode.title', { code: n.code ?? '', device }),
        body:
          n.device !== null
            ? words('desktop.notification.pairingCode.body', { device })
            : words('desktop.notification.pairingCode.bodyNewDevice'),
      };
    case 'paired':
      return {
        title: words('desktop.notification.paired.title', { device }),
        body: words('desktop.notification.paired.body', { device }),
      };
    case 'wrongCode': {
      const left = n.attemptsLeft ?? 0;
      if (left <= 0) return problemNotification(problemOf('wrongCode'), device, wifiOnly);
      return {
        title: words('desktop.notification.wrongCode.title', { device }),
        body: words(left === 1 ? 'desktop.notification.wrongCode.bodyOne' : 'desktop.notification.wrongCode.bodyOther', {
          count: left,
        }),
      };
    }
    case 'connectFailed':
      return problemNotification(n.problem ?? OTHER_PROBLEM, device, wifiOnly);
    case 'keyChanged':
      return problemNotification(n.problem ?? problemOf('keyChanged'), device, wifiOnly);
    default:
      return { title: text(n.title), body: text(n.text) };
  }
}
