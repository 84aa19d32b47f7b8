// A page context over a scripted native side, for tests of what the page does.
import { createBridge } from '../bridge/bridge';
import { ScriptedTransport } from '../bridge/testing';
import { createEngineStore } from '../stores/engine-store';
import { createViewStore } from '../stores/view-store';
import { DEFAULT_STEPS, type PageSteps, type SyncContext } from './context';

export function testContext(transport: ScriptedTransport = new ScriptedTransport(), steps: PageSteps = DEFAULT_STEPS): SyncContext {
  return {
    bridge: createBridge(transport, () => {}),
    engine: createEngineStore(),
    view: createViewStore(),
    steps,
  };
}

/** Answers the page's log lines at once and keeps them, in order. */
export function keptLogLines(transport: ScriptedTransport): string[] {
  const lines: string[] = [];
  transport.rules.set('log_line', (args) => {
    lines.push(String(args.line));
    return null;
  });
  return lines;
}
