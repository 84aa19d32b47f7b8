import type { AppState } from '../bridge/schemas';
import type { SyncContext } from './context';

/** The name the celebration shows for the session that just began streaming. */
export function firstStreamOf(state: AppState): string {
  return state.session.displayName ?? state.session.device ?? '';
}

/** Stores an accepted state and lets the dialogs and the introduction follow it. */
export function applyState(ctx: SyncContext, state: AppState): void {
  const { bridge, engine, view, steps } = ctx;
  const before = engine.getState();
  const previous = before.state;
  const first = before.received === 0;
  const wasStreaming = previous?.session.state === 'streaming';
  engine.setState({ state, received: before.received + 1 });

  const memory = view.getState().memory;
  const nextMemory = steps.updateMemory(state, memory);
  if (nextMemory !== memory) view.setState({ memory: nextMemory });

  const intro = steps.introduction.respond(ctx, state, previous);
  if (intro === 'ends') {
    steps.introduction.finish(ctx, 'not needed');
    return;
  }
  if (intro === 'connected') {
    bridge.logLine('screen onboarding.connected');
    return;
  }

  const session = state.session;
  if (first || wasStreaming || session.state !== 'streaming' || session.pairedId === null) return;
  const known = previous?.paired.find((p) => p.id === session.pairedId);
  if (known && known.lastConnectedUnix !== null) return;
  if (view.getState().dialog !== null) return;
  view.setState({ dialog: { kind: 'connected', device: firstStreamOf(state) } });
  bridge.logLine('screen connected-dialog');
}
