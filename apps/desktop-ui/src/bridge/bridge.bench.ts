import { bench, describe } from 'vitest';
import { DEMO_STATES } from '../preview/demo-states';
import { createEngineStore } from '../stores/engine-store';
import { createViewStore } from '../stores/view-store';
import { applyState } from '../sync/apply-state';
import { DEFAULT_STEPS, type SyncContext } from '../sync/context';
import { createBridge } from './bridge';
import { parsePayload } from './parse';
import { appStateSchema } from './schemas';

// The demo's device list: eight nearby devices, three paired.
const input = DEMO_STATES.devices;
const text = JSON.stringify(input);

function context(): SyncContext {
  const ctx: SyncContext = {
    bridge: createBridge({ invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) }, () => {}),
    engine: createEngineStore(),
    view: createViewStore(),
    steps: DEFAULT_STEPS,
  };
  // A few screens' worth of subscribers, each selecting its part.
  ctx.engine.subscribe((s) => s.state?.devices.length);
  ctx.engine.subscribe((s) => s.state?.session.state);
  ctx.engine.subscribe((s) => s.state?.paired);
  ctx.view.subscribe((s) => s.memory);
  return ctx;
}

describe('a state of 8 devices', () => {
  bench('parsePayload from JSON text', () => {
    const parsed = parsePayload(appStateSchema, text);
    if (!parsed.ok) throw new Error(parsed.error);
  });

  bench('parsePayload from an object', () => {
    const parsed = parsePayload(appStateSchema, input);
    if (!parsed.ok) throw new Error(parsed.error);
  });

  const ctx = context();
  const parsed = appStateSchema.parse(input);
  bench('store update (apply a checked state)', () => {
    applyState(ctx, parsed);
  });

  const whole = context();
  bench('event to stores (parse the text, then apply)', () => {
    const p = parsePayload(appStateSchema, text);
    if (p.ok) applyState(whole, p.value);
  });
});
