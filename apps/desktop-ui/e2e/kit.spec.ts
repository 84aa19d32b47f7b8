import type { Locator, Page } from '@playwright/test';
import { expect, test } from './support/fixtures';

/** A role's value as the browser computes colours: "rgb(r, g, b)". */
function roleRgb(page: Page, role: string): Promise<string> {
  return page.evaluate((r) => {
    const v = getComputedStyle(document.documentElement).getPropertyValue(`--color-${r}`).trim();
    return `rgb(${v.split(' ').join(', ')})`;
  }, role);
}

function style(locator: Locator, property: string, pseudo?: string): Promise<string> {
  return locator.evaluate((el, [p, ps]) => getComputedStyle(el, ps ?? null).getPropertyValue(p as string), [property, pseudo] as const);
}

test.beforeEach(async ({ openKitSheet }) => {
  await openKitSheet();
});

test.describe('Text', () => {
  test('keeps "Wi-Fi" on one line where a plain text breaks it', async ({ page }) => {
    const rectsOf = (testId: string) =>
      page.getByTestId(testId).evaluate((box) => {
        const node = [...box.querySelectorAll('*')].flatMap((el) => [...el.childNodes]).find((n) => n.textContent?.includes('Fi'))!;
        const text = node.nodeType === Node.TEXT_NODE ? node : node.firstChild!;
        const start = text.textContent!.indexOf('Wi');
        const range = document.createRange();
        range.setStart(text, start);
        range.setEnd(text, start + 'Wi-Fi'.length);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
    expect(await rectsOf('text-plain')).toBeGreaterThan(1);
    expect(await rectsOf('text-keep')).toBe(1);
    await expect(page.getByTestId('text-keep')).toHaveText('Use Wi-Fi');
  });

  test('draws markup as the characters it is made of', async ({ page }) => {
    const box = page.getByTestId('text-markup');
    await expect(box).toHaveText('<b>not bold</b>');
    expect(await box.locator('b').count()).toBe(0);
  });
});

test.describe('Icon', () => {
  test('each named glyph draws as one icon, hidden from assistive technology', async ({ page }) => {
    const icons = page.getByTestId('icons').locator('.sw-icon');
    const seen = await icons.evaluateAll((els) =>
      els.map((el) => ({
        name: el.getAttribute('data-icon'),
        hidden: el.getAttribute('aria-hidden'),
        width: el.getBoundingClientRect().width,
        // Without its ligature the name would be drawn as letters, far wider than the box.
        inkWidth: el.scrollWidth,
      })),
    );
    expect(seen.length).toBeGreaterThan(20);
    for (const icon of seen) {
      expect(icon, String(icon.name)).toMatchObject({ hidden: 'true' });
      expect(icon.inkWidth, String(icon.name)).toBeLessThanOrEqual(icon.width + 1);
    }
    await expect(page.getByTestId('icons').getByRole('img')).toHaveCount(0);
  });

  test('is sized in pixels, whatever the text size', async ({ page }) => {
    const icon = page.getByTestId('icon-sized').locator('.sw-icon');
    expect(await style(icon, 'font-size')).toBe('32px');
    await page.evaluate(() => (document.documentElement.style.fontSize = '40px'));
    expect(await style(icon, 'font-size')).toBe('32px');
    expect((await icon.boundingBox())!.width).toBe(32);
    expect(await style(icon, 'color')).toBe(await roleRgb(page, 'primary'));
  });
});

test.describe('Button', () => {
  const variants = [
    ['filled', 'primary', 'on-primary'],
    ['tonal', 'secondary-container', 'on-secondary-container'],
    ['outlined', null, 'on-surface-variant'],
    ['text', null, 'primary'],
    ['danger', 'error-container', 'on-error-container'],
    ['critical-outlined', null, 'error'],
    ['critical-text', null, 'error'],
  ] as const;
  for (const [variant, fill, content] of variants) {
    test(`${variant}: fill ${fill ?? 'none'}, content ${content}`, async ({ page }) => {
      const button = page.getByTestId(`button-${variant}`);
      expect(await style(button, 'background-color')).toBe(fill ? await roleRgb(page, fill) : 'rgba(0, 0, 0, 0)');
      expect(await style(button, 'color')).toBe(await roleRgb(page, content));
      expect(await style(button, 'border-radius')).toBe('999px');
    });
  }

  test('outlined buttons draw a one-pixel outline, in the error colour when critical', async ({ page }) => {
    const outline = await roleRgb(page, 'outline');
    const error = await roleRgb(page, 'error');
    expect(await style(page.getByTestId('button-outlined'), 'box-shadow')).toBe(`${outline} 0px 0px 0px 1px inset`);
    expect(await style(page.getByTestId('button-critical-outlined'), 'box-shadow')).toBe(`${error} 0px 0px 0px 1px inset`);
  });

  test('hover lays the state layer at 80 %, a press at full; its colour is the content at 10 %', async ({ page }) => {
    const button = page.getByTestId('button-filled');
    const layer = () => style(button, 'opacity', '::after');
    const onPrimary = (await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--color-on-primary').trim())).split(' ');
    expect(await style(button, 'background-color', '::after')).toBe(`rgba(${onPrimary.join(', ')}, 0.1)`);
    expect(await layer()).toBe('0');
    await button.hover();
    await expect.poll(layer).toBe('0.8');
    await page.mouse.down();
    await expect.poll(layer).toBe('1');
    await page.mouse.up();
    await page.mouse.move(0, 0);
    await expect.poll(layer).toBe('0');
  });

  test('a disabled button is drawn at 40 % and shows no state layer', async ({ page }) => {
    const button = page.getByTestId('button-disabled');
    expect(await style(button, 'opacity')).toBe('0.4');
    await expect(button).toBeDisabled();
    await button.hover({ force: true });
    expect(await style(button, 'opacity', '::after')).toBe('0');
  });

  test('sizes: s is at least 40 high and m 56, each with a touch target of at least 48', async ({ page }) => {
    for (const [testId, height] of [
      ['button-filled', 40],
      ['button-m', 56],
    ] as const) {
      const button = page.getByTestId(testId);
      expect((await button.boundingBox())!.height).toBeGreaterThanOrEqual(height);
      expect(Number.parseFloat(await style(button, 'height', '::before'))).toBeGreaterThanOrEqual(48);
      expect(Number.parseFloat(await style(button, 'width', '::before'))).toBeGreaterThanOrEqual(48);
    }
    expect(await style(page.getByTestId('button-filled').locator('.sw-icon'), 'font-size')).toBe('20px');
  });
});

test.describe('TextField', () => {
  test('is labelled, never capitalised or corrected, and notes its hint', async ({ page }) => {
    const field = page.getByLabel('Device name');
    await expect(field).toHaveAttribute('autocapitalize', 'off');
    await expect(field).toHaveAttribute('autocorrect', 'off');
    await expect(field).toHaveAttribute('spellcheck', 'false');
    await expect(field).toHaveAccessibleDescription('Up to 40 characters');
    const box = page.getByTestId('field-plain').locator('.sw-field-box');
    expect((await box.boundingBox())!.height).toBeGreaterThanOrEqual(56);
    expect(await style(box, 'box-shadow')).toBe(`${await roleRgb(page, 'outline')} 0px 0px 0px 1px inset`);
    await field.focus();
    expect(await style(box, 'box-shadow')).toBe(`${await roleRgb(page, 'primary')} 0px 0px 0px 2px inset`);
    await field.fill('Desk');
    await expect(field).toHaveValue('Desk');
  });

  test('an error replaces the hint, with its icon, and outlines the field in the error colour', async ({ page }) => {
    const field = page.getByLabel('Code', { exact: true });
    await expect(field).toHaveAttribute('aria-invalid', 'true');
    await expect(field).toHaveAccessibleDescription('Six digits');
    const box = page.getByTestId('field-error');
    await expect(box.locator('.sw-field-note .sw-icon')).toHaveAttribute('data-icon', 'error');
    expect(await style(box.locator('.sw-field-box'), 'box-shadow')).toBe(`${await roleRgb(page, 'error')} 0px 0px 0px 2px inset`);
  });

  test('the trailing button is a labelled button', async ({ page }) => {
    const field = page.getByLabel('Password', { exact: true });
    await expect(field).toHaveAttribute('type', 'password');
    await page.getByRole('button', { name: 'Show password' }).click();
    await expect(field).toHaveAttribute('type', 'text');
  });
});

test('LoadingIndicator: labelled; 72 pixels in a primary-container circle, or 20', async ({ page }) => {
  const contained = page.getByRole('progressbar', { name: 'Starting' });
  const small = page.getByRole('progressbar', { name: 'Looking for devices' });
  expect(await contained.boundingBox()).toMatchObject({ width: 72, height: 72 });
  expect(await small.boundingBox()).toMatchObject({ width: 20, height: 20 });
  expect(await style(contained, 'background-color')).toBe(await roleRgb(page, 'primary-container'));
});

test('QrCode: black on white, quiet zone included, corners of 8 pixels at the drawn size', async ({ page }) => {
  const code = page.getByRole('img', { name: 'Sign-in code' });
  expect(await code.boundingBox()).toMatchObject({ width: 200, height: 200 });
  const drawn = await code.evaluate((svg) => ({
    viewBox: svg.getAttribute('viewBox'),
    rx: svg.querySelector('rect')!.getAttribute('rx'),
    white: svg.querySelector('rect')!.getAttribute('fill'),
    black: svg.querySelector('path')!.getAttribute('fill'),
  }));
  // 100 characters take version 5 (37 modules), and four modules each side.
  expect(drawn).toEqual({ viewBox: '0 0 45 45', rx: String((8 * 45) / 200), white: '#FFFFFF', black: '#000000' });
});

test('Dialog: a modal dialog named by its title, 280 to 560 wide, radius 28, on the high container', async ({ page }) => {
  const dialog = page.getByRole('dialog', { name: 'Forget Studio tablet?' });
  await expect(dialog).toHaveAttribute('aria-modal', 'true');
  const { width } = (await dialog.boundingBox())!;
  expect(width).toBeGreaterThanOrEqual(280);
  expect(width).toBeLessThanOrEqual(560);
  expect(await style(dialog, 'border-radius')).toBe('28px');
  expect(await style(dialog, 'background-color')).toBe(await roleRgb(page, 'surface-container-high'));
  await expect(dialog.getByRole('heading', { name: 'Forget Studio tablet?' })).toBeVisible();
});

test('StatusChip and Card draw their tones and surfaces', async ({ page }) => {
  const chip = page.getByTestId('cards').locator('.sw-chip--success');
  expect(await style(chip, 'background-color')).toBe(await roleRgb(page, 'success-container'));
  expect(await style(chip.locator('.sw-icon'), 'font-size')).toBe('18px');
  const card = page.getByTestId('cards').locator('.sw-card').first();
  expect(await style(card, 'border-radius')).toBe('24px');
  expect(await style(card, 'background-color')).toBe(await roleRgb(page, 'surface-container-lowest'));
});

test.describe('motion', () => {
  const sparkles = (page: Page) =>
    page.locator('.sw-sparkle').evaluateAll((els) =>
      els.map((el) => {
        const s = getComputedStyle(el);
        return { name: s.animationName, duration: s.animationDuration, delay: s.animationDelay, opacity: s.opacity };
      }),
    );

  test('eight sparkles grow and fade over 900 ms, started 300 ms apart, repeated', async ({ page }) => {
    const seen = await sparkles(page);
    expect(seen.map((s) => s.delay)).toEqual(['0s', '0.3s', '0.6s', '0.9s', '1.2s', '1.5s', '1.8s', '2.1s']);
    for (const s of seen) expect(s).toMatchObject({ name: 'sw-sparkle', duration: '0.9s' });
    expect(await page.locator('.sw-sparkle').first().evaluate((el) => getComputedStyle(el).animationIterationCount)).toBe('infinite');
    await expect.poll(() => page.locator('.sw-pop-in').evaluate((el) => el.style.transform)).toBe('none');
  });

  test('with reduced motion the sparkles stand still at 60 % and the picture does not pop', async ({ page, openKitSheet }) => {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    for (const s of await sparkles(page)) expect(s).toMatchObject({ name: 'none', opacity: '0.6' });
    await openKitSheet();
    expect(await page.locator('.sw-pop-in').evaluate((el) => el.style.transform)).toBe('none');
  });
});

test('the guide palette replaces the roles inside it only, in both schemes', async ({ page }) => {
  const fill = (testId: string) => style(page.getByTestId(testId).locator('.sw-button'), 'background-color');
  expect(await fill('inside-guide')).toBe('rgb(127, 74, 34)');
  expect(await fill('outside-guide')).toBe('rgb(0, 101, 142)');
  await page.emulateMedia({ colorScheme: 'dark' });
  await expect.poll(() => fill('inside-guide')).toBe('rgb(238, 191, 108)');
  expect(await fill('outside-guide')).toBe('rgb(130, 207, 255)');
});

test('the pictures keep the 800 by 603 frame and use only the illustration colours of the scheme', async ({ page }) => {
  const check = () =>
    page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const allowed = new Set(
        ['bg', 'device-body', 'device-stroke', 'screen', 'accent', 'warm', 'accent2'].map(
          (n) => `rgb(${root.getPropertyValue(`--color-illus-${n}`).trim().split(' ').join(', ')})`,
        ),
      );
      return [...document.querySelectorAll('svg[data-picture]')].map((svg) => {
        const off = new Set<string>();
        for (const el of svg.querySelectorAll('rect, circle, path, ellipse, line, polygon, polyline')) {
          const s = getComputedStyle(el);
          if (s.fill !== 'none' && !allowed.has(s.fill)) off.add(`fill ${s.fill}`);
          if (s.stroke !== 'none' && !allowed.has(s.stroke)) off.add(`stroke ${s.stroke}`);
        }
        const box = svg.getBoundingClientRect();
        return { name: svg.getAttribute('data-picture'), viewBox: svg.getAttribute('viewBox'), ratio: Math.round((box.width / box.height) * 1000) / 1000, off: [...off] };
      });
    });
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    const pictures = await check();
    expect(pictures.map((p) => p.name)).toEqual(['welcome', 'welcome', 'download', 'sameWifi', 'openApp', 'whichComputer', 'cable']);
    for (const p of pictures) expect(p, `${scheme} ${p.name}`).toEqual({ name: p.name, viewBox: '0 0 800 603', ratio: 1.327, off: [] });
  }
});
