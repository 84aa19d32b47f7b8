import type { Wording } from '../i18n/words';
import type { PageDialog } from '../stores/view-store';
import type { SyncContext } from '../sync/context';

export const NICKNAME_MAX = 40;

/** The orientation dialog's choice before the user makes one. */
export const FIRST_ORIENTATION_CHOICE = { orientation: 'landscape', remember: true } as const;

export type Orientation = 'landscape' | 'portrait';

export type NicknameCheck = { ok: true; name: string } | { ok: false; problem: 'controlCharacter' | 'tooLong' };

// C0 controls, DEL and the C1 controls.
const CONTROL = /[\u0000-\u001F\u007F-\u009F]/;

/** A nickname as it would be saved: trimmed, no control characters, at most 40 code points (empty is allowed). */
export function checkNickname(value: string): NicknameCheck {
  const name = value.trim();
  if (CONTROL.test(name)) return { ok: false, problem: 'controlCharacter' };
  if (Array.from(name).length > NICKNAME_MAX) return { ok: false, problem: 'tooLong' };
  return { ok: true, name };
}

/** The page's own dialogs: one at a time, opening one replaces the one open. */
export function viewActions({ view }: Pick<SyncContext, 'view'>) {
  const open = (dialog: PageDialog) => view.setState({ dialog });
  return {
    closeDialog: () => view.setState({ dialog: null }),
    showMessage: (title: Wording, body: Wording) => open({ kind: 'message', title, body }),
    askRename: (pairedId: string) => open({ kind: 'rename', pairedId }),
    askForget: (pairedId: string) => open({ kind: 'forget', pairedId }),
    showDetails: (pairedId: string) => open({ kind: 'details', pairedId }),
    askReplace: (connectId: string) => open({ kind: 'replace', connectId }),
    showDocument: (name: 'licence' | 'notices') => open({ kind: 'document', name }),
  };
}

/** What the engine's dialogs do: the code put aside, the question answered or put off. */
export function dialogActions({ bridge, view }: Pick<SyncContext, 'bridge' | 'view'>) {
  const remember = (memory: Partial<ReturnType<typeof view.getState>['memory']>) =>
    view.setState((s) => ({ memory: { ...s.memory, ...memory } }));
  return {
    cancelPairing(code: string) {
      remember({ cancelledCode: code });
      bridge.cancelPairing();
    },
    async chooseOrientation(id: string, orientation: Orientation, keep: boolean): Promise<boolean> {
      const ok = await bridge.chooseOrientation(id, orientation, keep);
      if (ok) remember({ dismissedPrompt: id });
      else bridge.logLine('orientation answer refused');
      return ok;
    },
    decideLater(id: string) {
      remember({ dismissedPrompt: id });
    },
  };
}
