// Names of the operating system's own settings and menus, and the texts that
// exist once per system.
import type { CatalogKey } from './catalogs';

/** The operating-system words each message gets as parameters, by parameter name. */
const WINDOWS_NETWORK = {
  networkProfileType: 'shared.os.windows.networkProfileType',
  privateNetwork: 'shared.os.windows.privateNetwork',
  settings: 'shared.os.windows.settings',
} as const satisfies Record<string, CatalogKey>;

export const OS_WORD_PARAMS: Partial<Record<CatalogKey, Readonly<Record<string, CatalogKey>>>> = {
  'desktop.devices.arrangeHint': { displaySettings: 'shared.os.windows.displaySettings' },
  'desktop.devices.arrangeHintMac': { displays: 'shared.os.macos.displays' },
  'desktop.intro.connected.position': { displayPath: 'shared.os.windows.displayPath' },
  'desktop.intro.connected.size': { scale: 'shared.os.windows.scale' },
  'desktop.intro.connected.positionMac': {
    displaysPath: 'shared.os.macos.displaysPath',
    arrange: 'shared.os.macos.arrange',
  },
  'desktop.network.public.message': WINDOWS_NETWORK,
  'desktop.network.public.messageUnnamed': WINDOWS_NETWORK,
  'desktop.network.public.messageWifiOnly': WINDOWS_NETWORK,
  'desktop.network.public.messageWifiOnlyUnnamed': WINDOWS_NETWORK,
};

export function isOsWord(key: string): boolean {
  return key.startsWith('shared.os.');
}

/** The keys that have a macOS twin: the same key followed by "Mac". */
export type MacTwinned =
  | 'desktop.devices.arrangeDisplays'
  | 'desktop.devices.arrangeHint'
  | 'desktop.settings.startAtSignIn.body'
  | 'desktop.settings.language.system'
  | 'desktop.intro.connected.position'
  | 'desktop.intro.connected.size';

/** The text of a pair for the system the app facts name: the twin on macOS, the plain key elsewhere. */
export function forOs(key: MacTwinned, osName: string | null | undefined): CatalogKey {
  return osName === 'macos' ? `${key}Mac` : key;
}
