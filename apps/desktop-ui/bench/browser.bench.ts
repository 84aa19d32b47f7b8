// How fast the page draws in headless chromium over the fake native side:
//   first paint: navigation to the `ready` call, the state (8 nearby devices)
//     answered by get_state; goal 400 ms;
//   a state event to the next painted frame, over 200 events with 8 nearby
//     devices and 3 sessions whose live numbers change; goal p95 8 ms.
// Figures are printed; nothing here fails on them.
import { installFakeNative } from '../e2e/support/fake-native';
import { test } from '../e2e/support/fixtures';
import { DEMO_STATES } from '../src/preview/demo-states';

const FIRST_PAINT_RUNS = 15;
const EVENTS = 200;

function percentile(sorted: number[], p: number): number {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)]!;
}

function summary(samples: number[]) {
  const s = [...samples].sort((a, b) => a - b);
  return { p50: percentile(s, 50), p95: percentile(s, 95), max: s[s.length - 1]! };
}

const ms = (n: number) => `${n.toFixed(1)} ms`;

const streaming = (device: string, pairedId: string, i: number) => ({
  state: 'streaming',
  device,
  pairedId,
  link: 'wifi',
  stream: { codec: 'hevc', width: 2560, height: 1600, frameRate: 60 },
  live: { framesPerSecond: 55 + (i % 50) / 10, megabitsPerSecond: 10 + (i % 97) / 10, hostLatencyMs: 5 + (i % 7) },
  canDisconnect: true,
  orientation: 'landscape',
  since: 1_767_600_000_000,
});

/** The i-th state of the run: the demo's devices, three sessions, live numbers moving. */
function liveState(i: number) {
  const base = DEMO_STATES.devices;
  const [a, b, c] = base.paired;
  return {
    ...base,
    maxDevices: 3,
    session: streaming('Galaxy Tab S9', a!.id, i),
    otherSessions: [streaming('Pixel 8', b!.id, i + 3), streaming('iPad Air', c!.id, i + 7)],
    // Nearby stays put (not the sessions' devices, so all eight are listed); the sessions' numbers move.
    devices: base.devices.map((d) => ({ ...d, pairedId: null })),
  };
}

test('page speed', async ({ browser, pageServer, page, openApp }) => {
  const firstPaint: number[] = [];
  for (let run = 0; run < FIRST_PAINT_RUNS; run += 1) {
    // A fresh context each time: nothing cached from the run before.
    const context = await browser.newContext({ viewport: { width: 960, height: 640 } });
    const fresh = await context.newPage();
    await fresh.addInitScript(installFakeNative, { state: DEMO_STATES.devices });
    await fresh.goto(pageServer.url);
    await fresh.waitForFunction(() => window.__fake.invokes('ready').length > 0, undefined, { timeout: 30_000 });
    firstPaint.push(await fresh.evaluate(() => window.__fake.invokes('ready')[0]!.at));
    await context.close();
  }

  await openApp({ state: DEMO_STATES.devices });

  const texts = Array.from({ length: EVENTS }, (_, i) => JSON.stringify(liveState(i)));
  await page.evaluate((first) => window.__fake.emitRaw('sw-state', first), JSON.stringify(liveState(-1)));
  await page.getByRole('article', { name: 'Galaxy Tab S9' }).waitFor({ timeout: 30_000 });
  const latencies = await page.evaluate(async (states) => {
    const out: number[] = [];
    for (const text of states) {
      // Sent at the start of a frame; timed until the task after that frame's paint.
      out.push(
        await new Promise<number>((resolve) =>
          requestAnimationFrame(() => {
            const t0 = performance.now();
            window.__fake.emitRaw('sw-state', text);
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(performance.now() - t0);
            channel.port2.postMessage(0);
          }),
        ),
      );
    }
    return out;
  }, texts);
  const drawn = await page.locator('.session-lines').first().innerText();

  const fp = summary(firstPaint);
  const ev = summary(latencies);
  const lines = [
    `first paint (navigation to ready, 8 devices from get_state), ${FIRST_PAINT_RUNS} runs: p50 ${ms(fp.p50)}, p95 ${ms(fp.p95)}, max ${ms(fp.max)} (goal ≤ 400 ms)`,
    `sw-state to painted frame, ${EVENTS} events (8 nearby, 3 sessions live): p50 ${ms(ev.p50)}, p95 ${ms(ev.p95)}, max ${ms(ev.max)} (goal p95 ≤ 8 ms)`,
    `last drawn: ${drawn.replace(/\n/g, ' | ')}`,
  ];
  for (const line of lines) console.log(line);
  test.info().annotations.push(...lines.map((description) => ({ type: 'figure', description })));
});
