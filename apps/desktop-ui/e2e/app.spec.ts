import { expect, invokeCount, test } from './support/fixtures';

test('smoke', async ({ page, openApp }) => {
  await openApp({ state: null });
  await expect(page.locator('[data-frame]')).toBeVisible();
  await expect.poll(() => invokeCount(page, 'ready')).toBe(1);
  await page.screenshot({ path: '/tmp/i38-smoke.png' });
});
