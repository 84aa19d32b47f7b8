import { join } from 'node:path';
import { expect, test } from './support/fixtures';

// Light and dark pictures of the page and of the kit, for people to look at;
// each is taken only once the scheme's surface is drawn.
const dir = process.env.SIDEWELL_SCREENSHOTS ?? join(process.cwd(), 'test-results', 'screenshots');

const SURFACE = { light: 'rgb(246, 250, 254)', dark: 'rgb(15, 20, 23)' } as const;

for (const scheme of ['light', 'dark'] as const) {
  test(`the page and the kit in the ${scheme} scheme`, async ({ page, openPreview, openKitSheet }) => {
    await page.emulateMedia({ colorScheme: scheme });
    await openPreview('?demo=devices');
    await expect(page.getByText('Xiaomi Pad 6', { exact: true })).toBeVisible();
    expect(await page.locator('[data-frame]').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(SURFACE[scheme]);
    await page.screenshot({ path: join(dir, `page-${scheme}.png`) });

    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    await openKitSheet();
    expect(await page.locator('main').evaluate((el) => getComputedStyle(el).backgroundColor)).toBe(SURFACE[scheme]);
    await page.screenshot({ path: join(dir, `kit-${scheme}.png`), fullPage: true });
  });
}

// The screens of the devices page and its dialogs, each once drawn.
const SCREENS = [
  { demo: 'streaming', ready: 'Studio tablet', name: 'devices-streaming' },
  { demo: 'failed', ready: 'KIVORA couldn’t start', name: 'devices-failed' },
  { demo: 'empty', ready: 'No devices yet', name: 'devices-empty' },
  { demo: 'pairing', ready: 'Pair a new device', name: 'dialog-pairing', dialog: true },
  { demo: 'orientation', ready: 'How will you hold Pixel 8?', name: 'dialog-orientation', dialog: true },
] as const;

for (const scheme of ['light', 'dark'] as const) {
  test(`the devices page and its dialogs in the ${scheme} scheme`, async ({ page, openPreview }) => {
    await page.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' });
    for (const screen of SCREENS) {
      await openPreview(`?demo=${screen.demo}`);
      const ready = 'dialog' in screen ? page.getByRole('dialog', { name: screen.ready }) : page.getByText(screen.ready, { exact: true }).first();
      await expect(ready).toBeVisible();
      await page.screenshot({ path: join(dir, `${screen.name}-${scheme}.png`) });
    }
  });
}
