import { createStore, type StoreApi } from 'zustand/vanilla';
import { NO_MEMORY, type DialogMemory } from '../dialogs/engine-dialog';
import type { Wording } from '../i18n/words';
import { INACTIVE, type IntroState } from '../intro/state';

export const PAGES = ['devices', 'settings', 'help'] as const;
export type Page = (typeof PAGES)[number];

/** A dialog the page opens itself; one at a time. */
export type PageDialog =
  | { kind: 'message'; title: Wording; body: Wording }
  | { kind: 'rename'; pairedId: string }
  | { kind: 'forget'; pairedId: string }
  | { kind: 'details'; pairedId: string }
  | { kind: 'replace'; connectId: string }
  | { kind: 'document'; name: 'licence' | 'notices' }
  | { kind: 'connected'; device: string };

/** The window's own view state. */
export interface ViewStoreState {
  page: Page;
  dialog: PageDialog | null;
  memory: DialogMemory;
  intro: IntroState;
  diagnosticsCopied: boolean | null;
  linkCopied: boolean;
  repairRunning: boolean;
  cableRunning: { id: string; job: 'bind' | 'unbind' } | null;
  /** The connection id whose last Connect the native side refused, until the next Connect. */
  connectRefused: string | null;
}

export const INITIAL_VIEW_STATE: ViewStoreState = {
  page: 'devices',
  dialog: null,
  memory: NO_MEMORY,
  intro: INACTIVE,
  diagnosticsCopied: null,
  linkCopied: false,
  repairRunning: false,
  cableRunning: null,
  connectRefused: null,
};

export type ViewStore = StoreApi<ViewStoreState>;

export function createViewStore(): ViewStore {
  return createStore<ViewStoreState>()(() => ({ ...INITIAL_VIEW_STATE }));
}
