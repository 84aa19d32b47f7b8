import { createStore, type StoreApi } from 'zustand/vanilla';
import {
  DEFAULT_UI_SETTINGS,
  type AccountView,
  type AppInfo,
  type AppState,
  type UiSettings,
  type UpdateView,
} from '../bridge/schemas';

/** What the native side reported. */
export interface EngineStoreState {
  /** The last accepted state. */
  state: AppState | null;
  /** How many states were accepted over the page's life. */
  received: number;
  info: AppInfo | null;
  ui: UiSettings;
  /** False until the first `ui_settings` answer was handled. */
  uiLoaded: boolean;
  /** Null while unknown. */
  startAtSignIn: boolean | null;
  account: AccountView | null;
  update: UpdateView | null;
}

export const INITIAL_ENGINE_STATE: EngineStoreState = {
  state: null,
  received: 0,
  info: null,
  ui: DEFAULT_UI_SETTINGS,
  uiLoaded: false,
  startAtSignIn: null,
  account: null,
  update: null,
};

export type EngineStore = StoreApi<EngineStoreState>;

export function createEngineStore(): EngineStore {
  return createStore<EngineStoreState>()(() => ({ ...INITIAL_ENGINE_STATE }));
}

/** Wi-Fi only, unless the app facts say outright that this is not the first release. */
export function selectWifiOnly(s: EngineStoreState): boolean {
  return s.info?.firstRelease !== false;
}
