import { createContext, type ComponentChildren } from 'preact';
import { useContext } from 'preact/hooks';

export interface SafeArea {
  top: number;
  right: number;
  bottom: number;
  left: number;
}

export const NO_INSETS: SafeArea = { top: 0, right: 0, bottom: 0, left: 0 };

const SafeAreaContext = createContext<SafeArea>(NO_INSETS);

/** Insets the screens keep clear of, in pixels; a desktop window has none. */
export function SafeAreaProvider({ insets = NO_INSETS, children }: { insets?: SafeArea; children?: ComponentChildren }) {
  return <SafeAreaContext.Provider value={insets}>{children}</SafeAreaContext.Provider>;
}

export function useSafeArea(): SafeArea {
  return useContext(SafeAreaContext);
}
