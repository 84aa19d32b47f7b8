import { readFileSync } from 'node:fs';
import { describe, expect, test } from 'vitest';
import { contrast, kebab } from './color';
import { colorVar, illustrationVar, overrideVariables, themeVariables } from './theme';
import {
  COLOR_ROLES,
  COLORS,
  guidePalette,
  ILLUSTRATION_ROLES,
  type ColorRole,
  type Palette,
  type Scheme,
} from './tokens';

const SCHEMES: Scheme[] = ['light', 'dark'];

const SURFACES = [
  'surface',
  'surfaceContainerLowest',
  'surfaceContainerLow',
  'surfaceContainer',
  'surfaceContainerHigh',
  'surfaceContainerHighest',
] as const satisfies readonly ColorRole[];

/** Text drawn on any surface: body text, secondary text, text buttons and errors. */
const TEXT_ON_SURFACES = ['onSurface', 'onSurfaceVariant', 'primary', 'error'] as const satisfies readonly ColorRole[];

/** Content drawn on its own container or fill. */
const CONTENT_ON_FILL = [
  ['onPrimary', 'primary'],
  ['onPrimaryContainer', 'primaryContainer'],
  ['onSecondaryContainer', 'secondaryContainer'],
  ['onError', 'error'],
  ['onErrorContainer', 'errorContainer'],
  ['onSuccessContainer', 'successContainer'],
  ['onWarningContainer', 'warningContainer'],
] as const satisfies readonly (readonly [ColorRole, ColorRole])[];

interface Pair {
  scheme: Scheme;
  palette: string;
  fg: ColorRole;
  bg: ColorRole;
  min: number;
}

function pairs(palette: string, colors: (s: Scheme) => Palette, outlineOn: readonly ColorRole[]): Pair[] {
  return SCHEMES.flatMap((scheme) => [
    ...TEXT_ON_SURFACES.flatMap((fg) => SURFACES.map((bg) => ({ scheme, palette, fg, bg, min: 4.5 }))),
    ...CONTENT_ON_FILL.map(([fg, bg]) => ({ scheme, palette, fg, bg, min: 4.5 })),
    ...outlineOn.map((bg) => ({ scheme, palette, fg: 'outline' as const, bg, min: 3 })),
  ]).map((p) => ({ ...p, colors: colors(p.scheme) }));
}

// The guide palette's light outline reaches only 2.6 to 2.95 on its low and
// container shades, so the introduction draws outlines on its surface only.
const GUIDE_OUTLINE_ON = ['surface'] as const;

describe('contrast of the pairs the kit draws', () => {
  const all = [
    ...pairs('base', (s) => COLORS[s], SURFACES),
    ...pairs('guide', (s) => ({ ...COLORS[s], ...guidePalette[s] }) as Palette, GUIDE_OUTLINE_ON),
  ];
  test.each(all.map((p) => [`${p.palette} ${p.scheme}: ${p.fg} on ${p.bg} >= ${p.min}`, p] as const))('%s', (_name, p) => {
    const colors = (p as Pair & { colors: Palette }).colors;
    expect(contrast(colors[p.fg], colors[p.bg])).toBeGreaterThanOrEqual(p.min);
  });

  test('the guide outline is below 3 on its light low shade, which is why it stays off it', () => {
    const guide = { ...COLORS.light, ...guidePalette.light } as Palette;
    expect(contrast(guide.outline, guide.surfaceContainerLow)).toBeLessThan(3);
  });

  test('contrast follows WCAG 2: black on white is 21, a colour on itself 1', () => {
    expect(contrast('#000000', '#FFFFFF')).toBeCloseTo(21, 5);
    expect(contrast('#00658E', '#00658E')).toBe(1);
    expect(contrast('#777777', '#FFFFFF')).toBeCloseTo(4.48, 2);
  });
});

describe('style variables', () => {
  test('each role is "--color-" and its kebab-case name holding "R G B", alpha dropped', () => {
    expect(kebab('onSurfaceVariant')).toBe('on-surface-variant');
    expect(colorVar('surfaceContainerHighest')).toBe('--color-surface-container-highest');
    expect(illustrationVar('deviceBody')).toBe('--color-illus-device-body');
    expect(illustrationVar('accent2')).toBe('--color-illus-accent2');
    const light = themeVariables('light');
    const dark = themeVariables('dark');
    expect(light['--color-primary']).toBe('0 101 142');
    expect(dark['--color-primary']).toBe('130 207 255');
    expect(light['--color-scrim']).toBe('0 0 0');
    expect(dark['--color-illus-screen']).toBe('27 74 96');
    for (const role of COLOR_ROLES) expect(light[colorVar(role)]).toMatch(/^\d{1,3} \d{1,3} \d{1,3}$/);
    for (const role of ILLUSTRATION_ROLES) expect(dark[illustrationVar(role)]).toMatch(/^\d{1,3} \d{1,3} \d{1,3}$/);
  });

  test('the dialog scrim keeps its alpha per scheme', () => {
    expect(themeVariables('light')['--dialog-scrim']).toBe('rgb(0 0 0 / 0.322)');
    expect(themeVariables('dark')['--dialog-scrim']).toBe('rgb(0 0 0 / 0.639)');
  });

  test('an override sets only its own roles', () => {
    expect(overrideVariables(guidePalette.light)).toMatchObject({ '--color-primary': '127 74 34' });
    expect(Object.keys(overrideVariables(guidePalette.dark))).toHaveLength(Object.keys(guidePalette.dark).length);
    expect(overrideVariables(guidePalette.light)).not.toHaveProperty('--color-error');
  });

  test('the style sheet has background, text and border utilities for every role, each reading its variable', () => {
    const css = readFileSync(new URL('./kit.css', import.meta.url), 'utf8');
    for (const role of COLOR_ROLES) {
      const k = kebab(role);
      expect(css).toContain(`.bg-${k} { background-color: rgb(var(--color-${k}) / var(--bg-opacity, 1)); }`);
      expect(css).toContain(`.text-${k} { color: rgb(var(--color-${k}) / var(--text-opacity, 1)); }`);
      expect(css).toContain(`.border-${k} { border-color: rgb(var(--color-${k}) / var(--border-opacity, 1)); }`);
    }
  });
});
