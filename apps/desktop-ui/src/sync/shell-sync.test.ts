import { describe, expect, test } from 'vitest';
import { createBridge } from '../bridge/bridge';
import { appStateSchema, type Notification } from '../bridge/schemas';
import { ScriptedTransport, settle, stateInput } from '../bridge/testing';
import { createEngineStore } from '../stores/engine-store';
import { createViewStore } from '../stores/view-store';
import { DEFAULT_STEPS, type SyncContext } from './context';
import { afterFirstPaint, startShellSync } from './shell-sync';

function setup() {
  const transport = new ScriptedTransport();
  transport.rules.set('show_window', () => null);
  const seen: string[] = [];
  const ctx: SyncContext = {
    bridge: createBridge(transport, () => {}),
    engine: createEngineStore(),
    view: createViewStore(),
    steps: { ...DEFAULT_STEPS, notification: (_c, n: Notification) => seen.push(n.kind) },
  };
  let paint: () => void = () => {};
  const painted = () => new Promise<void>((resolve) => (paint = resolve));
  return { transport, ctx, seen, painted, paint: () => paint() };
}

describe('ready', () => {
  test('waits for the frame, the notification listener and the next paint; then once only', async () => {
    const { transport, ctx, painted, paint, seen } = setup();
    transport.holdListens = true;
    const sync = startShellSync(ctx, painted);
    sync.frameDrawn();
    await settle();
    expect(transport.has('ready')).toBe(false);
    transport.finishListens();
    await settle();
    expect(transport.has('ready')).toBe(false);
    paint();
    await settle();
    transport.take('ready').answer([JSON.stringify({ kind: 'paired' }), JSON.stringify({ kind: 'connected' })]);
    await settle();
    transport.emit('sw-notification', JSON.stringify({ kind: 'disconnected' }));
    sync.frameDrawn();
    await settle();
    expect(transport.invoked('ready')).toBe(1);
    expect(seen).toEqual(['paired', 'connected', 'disconnected']);
    const listenAt = transport.log.indexOf('listen sw-notification');
    expect(listenAt).toBeGreaterThanOrEqual(0);
    expect(listenAt).toBeLessThan(transport.log.indexOf('invoke ready'));
  });

  test('not before the frame is drawn', async () => {
    const { transport, ctx } = setup();
    startShellSync(ctx, () => Promise.resolve());
    await settle();
    expect(transport.has('ready')).toBe(false);
  });

  test('stopped before the paint: no ready, the listener removed', async () => {
    const { transport, ctx, painted, paint } = setup();
    const sync = startShellSync(ctx, painted);
    sync.frameDrawn();
    await settle();
    sync.stop();
    paint();
    await settle();
    expect(transport.invoked('ready')).toBe(0);
    expect(transport.listeners('sw-notification')).toBe(0);
  });
});

describe('show_window', () => {
  const base = stateInput();
  const KEY = '34'.repeat(32);
  test('once for each new pairing code or orientation question, never for none', async () => {
    const { transport, ctx } = setup();
    startShellSync(ctx, () => new Promise(() => {}));
    const steps: [Record<string, unknown>, number][] = [
      [{}, 0],
      [{ pairing: { code: '111111' } }, 1],
      [{ pairing: { code: '111111' }, hostName: 'other' }, 1],
      [{ pairing: { code: '222222' } }, 2],
      [{}, 2],
      [{ orientationPrompt: { id: KEY, device: 'Tab' } }, 3],
      [{ pairing: { code: '222222' }, orientationPrompt: { id: KEY, device: 'Tab' } }, 4],
    ];
    for (const [extra, count] of steps) {
      ctx.engine.setState({ state: appStateSchema.parse({ ...base, ...extra }) });
      await settle();
      expect(transport.invoked('show_window'), JSON.stringify(extra)).toBe(count);
    }
    // Putting the question off hides it: nothing to bring forward.
    ctx.engine.setState({ state: appStateSchema.parse({ ...base, orientationPrompt: { id: KEY, device: 'Tab' } }) });
    await settle();
    expect(transport.invoked('show_window')).toBe(5);
    ctx.view.setState({ memory: { cancelledCode: null, dismissedPrompt: KEY } });
    await settle();
    expect(transport.invoked('show_window')).toBe(5);
  });
});

describe('afterFirstPaint', () => {
  function fakeDocument(hidden: boolean) {
    const listeners = new Set<() => void>();
    const doc = {
      hidden,
      addEventListener: (_: string, l: () => void) => listeners.add(l),
      removeEventListener: (_: string, l: () => void) => listeners.delete(l),
      hide() {
        doc.hidden = true;
        for (const l of [...listeners]) l();
      },
    };
    return doc;
  }

  test('visible: at the next animation frame', async () => {
    const doc = fakeDocument(false);
    let frame: (() => void) | undefined;
    let done = false;
    void afterFirstPaint(doc as unknown as Document, { requestAnimationFrame: (f: () => void) => ((frame = f), 1) } as unknown as Window).then(
      () => (done = true),
    );
    await settle();
    expect(done).toBe(false);
    frame!();
    await settle();
    expect(done).toBe(true);
  });

  test.each([
    ['hidden from the start', true],
    ['hidden while waiting', false],
  ])('%s: at the next turn, without a frame', async (_name, hiddenAtStart) => {
    const doc = fakeDocument(hiddenAtStart);
    let done = false;
    void afterFirstPaint(doc as unknown as Document, { requestAnimationFrame: () => 1 } as unknown as Window).then(() => (done = true));
    if (!hiddenAtStart) doc.hide();
    await settle();
    expect(done).toBe(true);
  });
});
