import type { SyncContext } from '../sync/context';

/** What the help page's buttons do. */
export function helpActions({ bridge, view }: Pick<SyncContext, 'bridge' | 'view'>) {
  return {
    openLogFolder: () => bridge.openLogFolder(),
    openUrl: (address: string) => bridge.openUrl(address),
    async copyDiagnostics(text: string): Promise<boolean> {
      const copied = await bridge.copyText(text);
      view.setState({ diagnosticsCopied: copied });
      return copied;
    },
  };
}
