import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { pairedById, replacementFor } from '../devices/view';
import { usePage } from '../page-context';
import type { PageDialog } from '../stores/view-store';
import { useStore } from '../stores/use-store';
import { dialogIdentity, engineDialog } from './engine-dialog';
import { OrientationDialog, PairingDialog } from './engine-dialogs';
import {
  ConnectedDialog,
  DetailsDialog,
  DocumentDialog,
  ForgetDialog,
  MessageDialog,
  RenameDialog,
  ReplaceDialog,
  subjectExists,
} from './page-dialogs';

function pageDialogKey(dialog: PageDialog): string {
  return JSON.stringify(dialog);
}

/**
 * Lays the engine's dialog, else the page's own, over everything inside it.
 * While one shows, what lies beneath takes no focus or pointer and is hidden
 * from assistive technology; when the last one closes, focus goes back to
 * where it was, if that is still in the document. A page dialog whose
 * subject left the state is closed.
 */
export function DialogLayer({ children }: { children?: ComponentChildren }) {
  const { engine, view } = usePage();
  const state = useStore(engine, (s) => s.state);
  const memory = useStore(view, (s) => s.memory);
  const dialog = useStore(view, (s) => s.dialog);

  const fromEngine = engineDialog(state, memory);
  const stale = dialog !== null && !subjectExists(state, dialog);
  const fromPage = fromEngine === null && !stale ? dialog : null;
  const open = fromEngine !== null || fromPage !== null;

  useLayoutEffect(() => {
    if (stale && view.getState().dialog === dialog) view.setState({ dialog: null });
  }, [stale, dialog]);

  const before = useRef<Element | null>(null);
  const wasOpen = useRef(false);
  // Read while drawing: once committed, the dialog has taken focus already.
  if (open && !wasOpen.current && before.current === null) before.current = document.activeElement;
  useLayoutEffect(() => {
    if (!open && wasOpen.current) {
      const el = before.current;
      before.current = null;
      if (el instanceof HTMLElement && el.isConnected) el.focus();
    }
    wasOpen.current = open;
  }, [open]);

  let shown = null;
  if (fromEngine && state) {
    shown =
      fromEngine.kind === 'pairing' ? (
        <PairingDialog key={dialogIdentity(fromEngine)} state={state} dialog={fromEngine} />
      ) : (
        <OrientationDialog key={dialogIdentity(fromEngine)} state={state} dialog={fromEngine} />
      );
  } else if (fromPage) {
    shown = <PageDialogView key={pageDialogKey(fromPage)} dialog={fromPage} />;
  }

  return (
    <>
      <div class="dialog-base" inert={open} aria-hidden={open ? 'true' : undefined}>
        {children}
      </div>
      {shown}
    </>
  );
}

function PageDialogView({ dialog }: { dialog: PageDialog }) {
  const { engine } = usePage();
  const state = useStore(engine, (s) => s.state);
  switch (dialog.kind) {
    case 'message':
      return <MessageDialog title={dialog.title} body={dialog.body} />;
    case 'rename': {
      const paired = state && pairedById(state, dialog.pairedId);
      return paired ? <RenameDialog paired={paired} /> : null;
    }
    case 'forget': {
      const paired = state && pairedById(state, dialog.pairedId);
      return paired ? <ForgetDialog paired={paired} /> : null;
    }
    case 'details': {
      const paired = state && pairedById(state, dialog.pairedId);
      return paired ? <DetailsDialog paired={paired} /> : null;
    }
    case 'replace': {
      const question = state && replacementFor(state, dialog.connectId);
      return question ? <ReplaceDialog connectId={dialog.connectId} question={question} /> : null;
    }
    case 'document':
      return <DocumentDialog name={dialog.name} />;
    case 'connected':
      return <ConnectedDialog device={dialog.device} />;
  }
}
