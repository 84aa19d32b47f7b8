import type { Page } from '@playwright/test';
import { calls, emit, expect, invokeCount, logLines, test } from './support/fixtures';

/** A state with one nearby device: its name is how a test sees that the page drew the state. */
function state(name: string, extra: Record<string, unknown> = {}) {
  return {
    hostName: 'Mac',
    engine: { state: 'ready', line: 'Ready' },
    session: { state: 'idle' },
    devices: [{ id: 'connect:net:0011', name, link: 'wifi', canConnect: true }],
    inputAllowed: true,
    paired: [],
    ...extra,
  };
}

/** Sends a state and waits until the page has drawn it (its device is listed). */
async function showState(page: Page, s: ReturnType<typeof state>) {
  await emit(page, 'sw-state', s);
  await expect(page.getByText(s.devices[0]!.name, { exact: true })).toBeVisible();
}

test.describe('ready', () => {
  for (const hidden of [false, true]) {
    test(`is sent exactly once, after the frame is drawn and notifications are listened to${hidden ? ', also while hidden' : ''}`, async ({
      page,
      openApp,
    }) => {
      await openApp({ state: state('Studio Mac'), hidden });
      await expect.poll(() => invokeCount(page, 'ready')).toBe(1);
      const log = await calls(page);
      const ready = log.find((c) => c.kind === 'invoke' && c.name === 'ready')!;
      const listen = log.find((c) => c.kind === 'listen' && c.name === 'sw-notification')!;
      expect(ready.frameDrawn).toBe(true);
      expect(listen.seq).toBeLessThan(ready.seq);
      // The page goes on: later states draw, and no second ready follows.
      await showState(page, state('After ready'));
      await emit(page, 'sw-shown', null);
      await expect.poll(() => logLines(page)).toContain('window shown');
      expect(await invokeCount(page, 'ready')).toBe(1);
    });
  }

  test('held and later notifications are checked alike: a bad one is reported, the others taken', async ({ page, openApp }) => {
    await openApp({ state: null, held: ['{"kind":"paired"}', '{"kind":'], heldRaw: true });
    await expect.poll(() => logLines(page)).toEqual(['bridge: held notification refused: not JSON (8 characters)']);
    await emit(page, 'sw-notification', { kind: 'connected', device: 'Tab' });
    await emit(page, 'sw-notification', { title: 'no kind' });
    await expect
      .poll(() => logLines(page))
      .toEqual(['bridge: held notification refused: not JSON (8 characters)', expect.stringMatching(/^bridge: notification refused: kind: /)]);
  });
});

test('a state event that arrives before the get_state answer wins over it', async ({ page, openApp }) => {
  await openApp({ holdGetState: true });
  await expect.poll(() => invokeCount(page, 'get_state')).toBe(1);
  await showState(page, state('From the event'));
  await page.evaluate((s) => window.__fake.answerGetState(s), state('From the answer'));
  // The answer is handled once the page asks for the account after it.
  await expect.poll(() => invokeCount(page, 'account_state')).toBe(2);
  await expect(page.getByText('From the event', { exact: true })).toBeVisible();
  await expect(page.getByText('From the answer', { exact: true })).toHaveCount(0);
});

test('show_window comes once for each new pairing code and orientation question', async ({ page, openApp }) => {
  await openApp({ state: state('s0') });
  await expect.poll(() => invokeCount(page, 'ready')).toBe(1);
  const key = '5a'.repeat(32);
  const steps: [ReturnType<typeof state>, number][] = [
    [state('s1', { pairing: { code: '111111', forDevice: null } }), 1],
    [state('s2', { pairing: { code: '111111', forDevice: null } }), 1],
    [state('s3', { pairing: { code: '222222', forDevice: 'Tab' } }), 2],
    [state('s4'), 2],
    [state('s5', { orientationPrompt: { id: key, device: 'Tab', question: '' } }), 3],
    [state('s6', { orientationPrompt: { id: key, device: 'Tab', question: '' } }), 3],
  ];
  for (const [s, count] of steps) {
    await showState(page, s);
    expect(await invokeCount(page, 'show_window'), s.devices[0]!.name).toBe(count);
  }
});

test('a refused state keeps the one before; names are drawn as text', async ({ page, openApp, guard }) => {
  await openApp({ state: null });
  const name = '<img src=x onerror="window.__hit=1">';
  await showState(page, state(name));
  expect(await page.locator('[data-frame] img').count()).toBe(0);
  await emit(page, 'sw-state', state('Never shown', { session: { state: 'exploded' } }));
  await expect.poll(() => logLines(page)).toEqual([expect.stringMatching(/^bridge: state refused \(sw-state\): session\.state: /)]);
  await expect(page.getByText(name, { exact: true })).toBeVisible();
  await expect(page.getByText('Never shown')).toHaveCount(0);
  expect(guard.warnings).toEqual([expect.stringMatching(/^bridge: state refused \(sw-state\): /)]);
  expect(await page.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
});

test('the scheme follows the system live, without reloading', async ({ page, openApp }) => {
  await openApp({ state: state('Mac') });
  await expect(page.locator('[data-frame]')).toBeVisible();
  await page.evaluate(() => Object.assign(window, { __sameDocument: true }));
  const primary = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-primary').trim());
  const background = () => page.evaluate(() => getComputedStyle(document.querySelector('[data-frame]')!).backgroundColor);
  expect(await primary()).toBe('0 101 142');
  expect(await background()).toBe('rgb(246, 250, 254)');
  await page.emulateMedia({ colorScheme: 'dark' });
  await expect.poll(primary).toBe('130 207 255');
  expect(await background()).toBe('rgb(15, 20, 23)');
  await page.emulateMedia({ colorScheme: 'light' });
  await expect.poll(primary).toBe('0 101 142');
  expect(await page.evaluate(() => (window as unknown as { __sameDocument?: boolean }).__sameDocument)).toBe(true);
});

test('the page is held to its policy: an inline script does not run', async ({ page, openApp, guard }) => {
  guard.expected.push(/^console error: Executing inline script violates/);
  await openApp({ state: null });
  await expect(page.locator('[data-frame]')).toBeVisible();
  const violations = await page.evaluate(async () => {
    const script = document.createElement('script');
    script.textContent = 'window.__inline = 1';
    document.head.append(script);
    await new Promise((resolve) => setTimeout(resolve, 0));
    const w = window as unknown as { __inline?: number; __cspViolations: string[] };
    const seen = w.__cspViolations.splice(0);
    return { ran: w.__inline === 1, seen };
  });
  expect(violations.ran).toBe(false);
  expect(violations.seen).toEqual([expect.stringMatching(/^script-src/)]);
});

test.describe('in a plain browser the preview answers', () => {
  const cases = [
    { query: '?demo=empty&lang=de&intro=1', devices: 0, language: 'de', intro: true },
    { query: '?demo=nothing-like-it&lang=xx', devices: 8, language: 'system', intro: false },
    { query: '', devices: 8, language: 'system', intro: false },
  ];
  for (const c of cases) {
    test(`"${c.query}"`, async ({ page, openPreview }) => {
      await openPreview(c.query);
      await expect(page.locator('[data-frame]')).toBeVisible();
      const seen = () =>
        page.evaluate(() => {
          const p = (window as unknown as { __sidewellPreview: { engine: { getState(): any }; view: { getState(): any }; calls: { name: string }[] } })
            .__sidewellPreview;
          const engine = p.engine.getState();
          return {
            devices: engine.state?.devices.length ?? -1,
            language: engine.uiLoaded ? engine.ui.language : null,
            intro: p.view.getState().intro.active,
            ready: p.calls.filter((call) => call.name === 'ready').length,
          };
        });
      await expect.poll(seen).toEqual({ devices: c.devices, language: c.language, intro: c.intro, ready: 1 });
    });
  }

  test('"?demo=pairing": the code brings the window forward', async ({ page, openPreview }) => {
    await openPreview('?demo=pairing');
    await expect
      .poll(() =>
        page.evaluate(
          () => (window as unknown as { __sidewellPreview: { calls: { name: string }[] } }).__sidewellPreview.calls.filter((c) => c.name === 'show_window').length,
        ),
      )
      .toBe(1);
  });
});
