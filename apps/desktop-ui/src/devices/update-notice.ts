import type { UpdateInstallAnswer, UpdateView } from '../bridge/schemas';
import { text, words, type Wording, type Words } from '../i18n/words';
import type { Severity } from './view';

export interface UpdateNotice {
  severity: Severity;
  title: Words;
  message: Words;
  detail: Wording | null;
  button: { kind: 'install' | 'dismiss'; label: Words; variant: 'filled' | 'outlined'; busy: boolean };
}

function readyMessage(answer: UpdateInstallAnswer | null): Words {
  switch (answer) {
    case 'afterDisconnect':
    case 'askFirst':
      return words('desktop.update.ready.afterDisconnect');
    case 'declined':
      return words('desktop.update.ready.declined');
    case 'failed':
    case 'nothingReady':
      return words('desktop.update.ready.failed');
    default:
      return words('desktop.update.ready.message');
  }
}

/**
 * The update banner for the update view, the answer to the last install
 * press (null before one) and whether a press is running; null when the
 * view gives none.
 */
export function updateNotice(update: UpdateView | null, answer: UpdateInstallAnswer | null, running: boolean): UpdateNotice | null {
  const dismiss = { kind: 'dismiss', label: words('desktop.update.dismiss'), variant: 'outlined', busy: false } as const;
  switch (update?.state) {
    case 'ready':
      return {
        severity: answer !== null && answer !== 'started' ? 'warning' : 'info',
        title: words('desktop.update.ready.title', { version: update.version }),
        message: readyMessage(answer),
        detail: null,
        button: { kind: 'install', label: words('desktop.update.ready.restart'), variant: 'filled', busy: running },
      };
    case 'updated':
      return {
        severity: 'info',
        title: words('desktop.update.updated.title', { version: update.version }),
        message: words('desktop.update.updated.message'),
        detail: null,
        button: dismiss,
      };
    case 'notInstalled':
      return {
        severity: 'warning',
        title: words('desktop.update.notInstalled.title', { version: update.version }),
        message: words('desktop.update.notInstalled.message'),
        detail: text(update.log),
        button: dismiss,
      };
    default:
      return null;
  }
}
