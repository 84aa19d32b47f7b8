import type { Hex } from './tokens';

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

const HEX = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i;

/** Reads #RRGGBB or #RRGGBBAA; the alpha channel is dropped. */
export function parseHex(hex: Hex): Rgb {
  const m = HEX.exec(hex);
  if (!m) throw new Error(`not a colour: ${hex}`);
  const v = Number.parseInt(m[1]!, 16);
  return { r: (v >> 16) & 0xff, g: (v >> 8) & 0xff, b: v & 0xff };
}

/** The alpha of #RRGGBBAA as 0..1 (1 for #RRGGBB). */
export function alphaOf(hex: Hex): number {
  const m = HEX.exec(hex);
  if (!m) throw new Error(`not a colour: ${hex}`);
  return m[2] === undefined ? 1 : Number.parseInt(m[2], 16) / 255;
}

/** "R G B" in decimal, the form the style variables hold. */
export function channels(hex: Hex): string {
  const { r, g, b } = parseHex(hex);
  return `${r} ${g} ${b}`;
}

/** "onSurfaceVariant" -> "on-surface-variant". */
export function kebab(name: string): string {
  return name.replace(/[A-Z]/g, (c, i: number) => (i === 0 ? '' : '-') + c.toLowerCase());
}

function linear(channel: number): number {
  const c = channel / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
}

/** Relative luminance as WCAG 2 defines it. */
export function luminance(hex: Hex): number {
  const { r, g, b } = parseHex(hex);
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/** WCAG 2 contrast ratio, 1 to 21. */
export function contrast(a: Hex, b: Hex): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}
