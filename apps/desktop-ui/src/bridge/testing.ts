// A transport the tests script: each invoke waits for the test to answer or
// reject it (or is answered at once by a rule), listeners are kept so the
// test can emit events, and every call is recorded in order.
import type { CommandName } from './bridge';
import type { EventName, Transport, Unlisten } from './transport';

export interface PendingCall {
  name: CommandName;
  args: Record<string, unknown>;
  answer(value: unknown): void;
  reject(error: unknown): void;
}

export class ScriptedTransport implements Transport {
  readonly log: string[] = [];
  readonly pending: PendingCall[] = [];
  private readonly handlers = new Map<EventName, Set<(payload: unknown) => void>>();
  private readonly heldListens: { name: EventName; resolve: () => void }[] = [];
  /** Commands answered at once, without waiting for the test. */
  readonly rules = new Map<CommandName, (args: Record<string, unknown>) => unknown>();
  /** When set, listen registrations wait until `finishListens` is called. */
  holdListens = false;

  invoke(name: CommandName, args: Record<string, unknown>): Promise<unknown> {
    this.log.push(`invoke ${name}`);
    const rule = this.rules.get(name);
    if (rule) return Promise.resolve().then(() => rule(args));
    return new Promise((resolve, reject) => {
      this.pending.push({ name, args, answer: resolve, reject });
    });
  }

  listen(name: EventName, handler: (payload: unknown) => void): Promise<Unlisten> {
    this.log.push(`listen ${name}`);
    const register = () => {
      let set = this.handlers.get(name);
      if (!set) this.handlers.set(name, (set = new Set()));
      set.add(handler);
    };
    const unlisten = () => {
      this.log.push(`unlisten ${name}`);
      this.handlers.get(name)?.delete(handler);
    };
    if (!this.holdListens) {
      register();
      return Promise.resolve(unlisten);
    }
    return new Promise((resolve) =>
      this.heldListens.push({
        name,
        resolve: () => {
          register();
          resolve(unlisten);
        },
      }),
    );
  }

  finishListens(): void {
    for (const held of this.heldListens.splice(0)) held.resolve();
  }

  emit(name: EventName, payload: unknown): void {
    for (const handler of [...(this.handlers.get(name) ?? [])]) handler(payload);
  }

  listeners(name: EventName): number {
    return this.handlers.get(name)?.size ?? 0;
  }

  /** The oldest unanswered call of that command; fails the test when there is none. */
  take(name: CommandName): PendingCall {
    const i = this.pending.findIndex((p) => p.name === name);
    if (i < 0) throw new Error(`no pending ${name} (pending: ${this.pending.map((p) => p.name).join(', ') || 'none'})`);
    return this.pending.splice(i, 1)[0]!;
  }

  has(name: CommandName): boolean {
    return this.pending.some((p) => p.name === name);
  }

  invoked(name: CommandName): number {
    return this.log.filter((l) => l === `invoke ${name}`).length;
  }
}

/** Lets every queued promise callback run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
}

/** The smallest state the native side may send, as it sends it, with `extra` over it. */
export function stateInput(hostName = 'Mac', extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    hostName,
    engine: { state: 'ready' },
    session: { state: 'idle' },
    devices: [],
    inputAllowed: true,
    paired: [],
    ...extra,
  };
}
