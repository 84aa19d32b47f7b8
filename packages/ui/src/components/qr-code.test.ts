import { describe, expect, test } from 'vitest';
import { qrMatrix, qrPath, QR_QUIET_ZONE } from './qr-code';

// The 15 format bits sit twice in every code; the first copy runs along row 8
// and column 8 next to the top-left finder. Unmasked with 101010000010010,
// their two top bits give the error correction level (L is 01).
function formatBits(m: boolean[][]): number {
  const cells: [number, number][] = [
    [8, 0], [8, 1], [8, 2], [8, 3], [8, 4], [8, 5], [8, 7], [8, 8],
    [7, 8], [5, 8], [4, 8], [3, 8], [2, 8], [1, 8], [0, 8],
  ];
  let bits = 0;
  for (const [r, c] of cells) bits = (bits << 1) | (m[r]![c] ? 1 : 0);
  return bits ^ 0b101010000010010;
}

/** Reads a path of "M x y h w v1 h-w z" rectangles back into dark cells. */
function cellsOf(path: string): Set<string> {
  const cells = new Set<string>();
  for (const [, x, y, w] of path.matchAll(/M(\d+) (\d+)h(\d+)v1h-\d+z/g)) {
    for (let i = 0; i < Number(w); i += 1) cells.add(`${Number(x) + i},${y}`);
  }
  return cells;
}

describe('QR code', () => {
  test.each([
    ['a short address', 'https://kivora.example/link#a.b', 25],
    ['an account link of 100 characters', `https://kivora.example/link#${'x'.repeat(72)}`, 37],
    ['nine é, 18 bytes of UTF-8 (one version more than 9 bytes)', 'é'.repeat(9), 25],
  ])('%s is level L at the smallest version that holds it', (_name, text, size) => {
    const m = qrMatrix(text)!;
    expect(m).toHaveLength(size);
    expect(formatBits(m) >> 13).toBe(0b01);
  });

  test('the path draws exactly the dark modules, shifted by a four-module quiet zone', () => {
    const m = qrMatrix('https://kivora.example/link#a.b')!;
    const drawn = cellsOf(qrPath(m));
    const dark = new Set<string>();
    m.forEach((row, y) => row.forEach((on, x) => on && dark.add(`${x + QR_QUIET_ZONE},${y + QR_QUIET_ZONE}`)));
    expect(drawn).toEqual(dark);
    const coords = [...drawn].map((c) => c.split(',').map(Number));
    expect(Math.min(...coords.map(([x]) => x!))).toBe(QR_QUIET_ZONE);
    expect(Math.max(...coords.map(([, y]) => y!))).toBe(m.length - 1 + QR_QUIET_ZONE);
  });

  test('text that fits no version gives no code', () => {
    expect(qrMatrix('x'.repeat(3000))).toBeNull();
  });
});
