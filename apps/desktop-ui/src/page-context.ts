import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { SyncContext } from './sync/context';

export const PageContext = createContext<SyncContext | null>(null);

/** The bridge, stores and steps of the page being drawn. */
export function usePage(): SyncContext {
  const ctx = useContext(PageContext);
  if (!ctx) throw new Error('usePage outside the page');
  return ctx;
}
