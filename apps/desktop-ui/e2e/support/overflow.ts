import type { Page } from '@playwright/test';
import { expect } from './fixtures';

/**
 * Nothing sticks out: inside each box (`selector`), every element stays
 * within the box's width and shows all it holds. An element that hides or
 * clips what does not fit (overflow hidden or clip, a line clamp) must fit
 * it whole, across and down; one that scrolls (overflow auto or scroll) may
 * be taller than its content on purpose, never wider.
 */
export async function expectNothingOverflows(page: Page, selector: string) {
  expect(await overflowProblems(page, selector)).toEqual([]);
}

/** What sticks out inside each box, one line per element. */
export async function overflowProblems(page: Page, selector: string): Promise<string[]> {
  // Pictures and widths are only right once the fonts (the icon font among
  // them) have come in.
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  const out = await page.evaluate((boxes) => {
    const problems: string[] = [];
    const cuts = (value: string) => value === 'hidden' || value === 'clip';
    // Shapes hidden from assistive technology with no text in them (the
    // celebration's sparkles) may reach past what they surround on purpose,
    // where that does not hide them.
    const decoration = (el: Element) => el.closest('[aria-hidden=true]') !== null && (el.textContent ?? '').trim() === '';
    const onlyDecorationSticksOut = (el: Element, style: CSSStyleDeclaration) => {
      const inside = el.querySelectorAll('*');
      if (style.overflowX !== 'visible' || ![...inside].some(decoration)) return false;
      const edge = el.getBoundingClientRect();
      const within = (r: DOMRect) => (r.width === 0 && r.height === 0) || (r.left >= edge.left - 0.5 && r.right <= edge.right + 0.5);
      const texts = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let node = texts.nextNode(); node !== null; node = texts.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(node);
        if (!within(range.getBoundingClientRect())) return false;
      }
      return [...inside].every((child) => decoration(child) || within(child.getBoundingClientRect()));
    };
    for (const box of document.querySelectorAll(boxes)) {
      const edge = box.getBoundingClientRect();
      for (const el of [box, ...box.querySelectorAll('*')]) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 && r.height === 0) continue;
        const style = getComputedStyle(el);
        const outside = r.left < edge.left - 0.5 || r.right > edge.right + 0.5;
        const clipped = el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1 && !onlyDecorationSticksOut(el, style);
        const clamped = style.webkitLineClamp !== 'none' && style.webkitLineClamp !== '';
        // An icon hides its ligature's name until the font comes; the glyph
        // fills its em square, though the font's line reaches past it.
        const glyph = el.hasAttribute('data-icon');
        const cutDown =
          !glyph && el.clientHeight > 0 && (cuts(style.overflowY) || clamped) && el.scrollHeight > el.clientHeight + 1;
        if (outside || clipped || cutDown) {
          const name = `${el.tagName.toLowerCase()}${el.className ? `.${String(el.className).replaceAll(' ', '.')}` : ''}`;
          const what = outside ? 'outside' : clipped ? 'clipped' : 'cut off below';
          problems.push(`${what}: ${name} “${(el.textContent ?? '').slice(0, 80)}”`);
        }
      }
    }
    return problems;
  }, selector);
  return out;
}
