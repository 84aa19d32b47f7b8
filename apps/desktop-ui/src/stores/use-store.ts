import { useLayoutEffect, useReducer, useRef } from 'preact/hooks';
import type { StoreApi } from 'zustand/vanilla';

/**
 * Subscribes a component to one selected value of a store; it redraws only
 * when that value changes (by `equal`, `Object.is` unless given).
 */
export function useStore<S, T>(store: StoreApi<S>, selector: (state: S) => T, equal: (a: T, b: T) => boolean = Object.is): T {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const value = selector(store.getState());
  const latest = useRef({ selector, value, equal });
  latest.current = { selector, value, equal };
  useLayoutEffect(() => {
    const check = (state: S) => {
      const { selector: select, value: shown, equal: same } = latest.current;
      if (!same(select(state), shown)) redraw(0);
    };
    const unsubscribe = store.subscribe(check);
    // A change between drawing and subscribing would otherwise go unseen.
    check(store.getState());
    return unsubscribe;
  }, [store]);
  return value;
}

/** A store that is also its own hook, the way the screens use it. */
export type BoundStore<S> = StoreApi<S> & (<T>(selector: (state: S) => T) => T);

export function bindStore<S>(store: StoreApi<S>): BoundStore<S> {
  const hook = <T,>(selector: (state: S) => T) => useStore(store, selector);
  return Object.assign(hook, store);
}
