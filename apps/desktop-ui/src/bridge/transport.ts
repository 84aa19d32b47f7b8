import type { CommandName, EVENTS } from './bridge';

export type EventName = (typeof EVENTS)[keyof typeof EVENTS];
export type Unlisten = () => void;

/** How the page reaches the native side: named commands and named events. */
export interface Transport {
  invoke(name: CommandName, args: Record<string, unknown>): Promise<unknown>;
  /** The handler receives the event's payload alone. */
  listen(name: EventName, handler: (payload: unknown) => void): Promise<Unlisten>;
}

/**
 * The global the desktop shell injects at document start, before any script
 * of the page runs:
 *
 *   window.__sidewell = {
 *     v: 1,
 *     core:  { invoke(name, args) -> Promise<answer> },  // rejects with an error text
 *     event: { listen(name, handler) -> Promise<unlisten> },
 *   }
 *
 * `handler` is called with `{ event: name, payload }`; the payload of a JSON
 * event is one JSON string holding the JSON text.
 */
export interface NativeGlobal {
  v?: number;
  core?: { invoke?: (name: string, args: Record<string, unknown>) => Promise<unknown> };
  event?: {
    listen?: (name: string, handler: (event: { event?: string; payload?: unknown }) => void) => Promise<Unlisten>;
  };
}

export const NATIVE_GLOBAL = '__sidewell';

/** The native transport, when the global carries both functions; null in a plain browser. */
export function nativeTransport(scope: Record<string, unknown> = globalThis as unknown as Record<string, unknown>): Transport | null {
  const native = scope[NATIVE_GLOBAL] as NativeGlobal | undefined;
  const invoke = native?.core?.invoke;
  const listen = native?.event?.listen;
  if (typeof invoke !== 'function' || typeof listen !== 'function') return null;
  return {
    invoke: (name, args) => invoke.call(native!.core, name, args),
    listen: (name, handler) => listen.call(native!.event, name, (event) => handler(event?.payload ?? null)),
  };
}
