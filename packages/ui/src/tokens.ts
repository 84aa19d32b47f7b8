// Design tokens: colour roles in both schemes, the guide palette, the
// illustration colours, the type scale, radii and spacing. Everything the kit
// draws reads these through the theme's style variables, never as literals.

export type Scheme = 'light' | 'dark';

export const COLOR_ROLES = [
  'primary',
  'onPrimary',
  'primaryContainer',
  'onPrimaryContainer',
  'secondary',
  'onSecondary',
  'secondaryContainer',
  'onSecondaryContainer',
  'surface',
  'onSurface',
  'onSurfaceVariant',
  'surfaceContainerLowest',
  'surfaceContainerLow',
  'surfaceContainer',
  'surfaceContainerHigh',
  'surfaceContainerHighest',
  'outline',
  'outlineVariant',
  'error',
  'onError',
  'errorContainer',
  'onErrorContainer',
  'successContainer',
  'onSuccessContainer',
  'warningContainer',
  'onWarningContainer',
  'scrim',
] as const;

export type ColorRole = (typeof COLOR_ROLES)[number];

/** A colour as #RRGGBB or #RRGGBBAA. */
export type Hex = `#${string}`;

export type Palette = Record<ColorRole, Hex>;
export type PartialPalette = Partial<Record<ColorRole, Hex>>;
export type SchemePalettes<P> = Record<Scheme, P>;

export const COLORS: SchemePalettes<Palette> = {
  light: {
    primary: '#00658E',
    onPrimary: '#FFFFFF',
    primaryContainer: '#C6E7FF',
    onPrimaryContainer: '#001E2E',
    secondary: '#4E616D',
    onSecondary: '#FFFFFF',
    secondaryContainer: '#D1E5F4',
    onSecondaryContainer: '#0A1E28',
    surface: '#F6FAFE',
    onSurface: '#171C1F',
    onSurfaceVariant: '#41484D',
    surfaceContainerLowest: '#FFFFFF',
    surfaceContainerLow: '#F0F4F8',
    surfaceContainer: '#EAEEF2',
    surfaceContainerHigh: '#E4E9ED',
    surfaceContainerHighest: '#DFE3E7',
    outline: '#71787E',
    outlineVariant: '#C1C7CE',
    error: '#BA1A1A',
    onError: '#FFFFFF',
    errorContainer: '#FFDAD6',
    onErrorContainer: '#93000A',
    successContainer: '#B6F2BE',
    onSuccessContainer: '#002108',
    warningContainer: '#FFDF9E',
    onWarningContainer: '#261A00',
    scrim: '#00000052',
  },
  dark: {
    primary: '#82CFFF',
    onPrimary: '#00344C',
    primaryContainer: '#004C6C',
    onPrimaryContainer: '#C6E7FF',
    secondary: '#B5C9D7',
    onSecondary: '#1F333E',
    secondaryContainer: '#364954',
    onSecondaryContainer: '#D1E5F4',
    surface: '#0F1417',
    onSurface: '#DFE3E7',
    onSurfaceVariant: '#C1C7CE',
    surfaceContainerLowest: '#0A0F12',
    surfaceContainerLow: '#171C1F',
    surfaceContainer: '#1B2023',
    surfaceContainerHigh: '#262A2E',
    surfaceContainerHighest: '#303539',
    outline: '#8B9198',
    outlineVariant: '#41484D',
    error: '#FFB4AB',
    onError: '#690005',
    errorContainer: '#93000A',
    onErrorContainer: '#FFDAD6',
    successContainer: '#00531F',
    onSuccessContainer: '#B6F2BE',
    warningContainer: '#5C4200',
    onWarningContainer: '#FFDF9E',
    scrim: '#00000080',
  },
};

/** The window's dialog scrim, darker than the role `scrim` in the dark scheme. */
export const DIALOG_SCRIM: Record<Scheme, Hex> = { light: '#00000052', dark: '#000000A3' };

/** The introduction's warm override of some roles. */
export const guidePalette: SchemePalettes<PartialPalette> = {
  light: {
    surface: '#FFF8F1',
    surfaceContainerLowest: '#FFF8F1',
    surfaceContainerLow: '#ECDCCA',
    surfaceContainer: '#F5EADE',
    surfaceContainerHigh: '#F5EADE',
    surfaceContainerHighest: '#ECDCCA',
    outlineVariant: '#CDC5BF',
    outline: '#8F8882',
    onSurfaceVariant: '#5D5651',
    onSurface: '#15100C',
    primary: '#7F4A22',
    onPrimary: '#FFF8F1',
    primaryContainer: '#E2C194',
    onPrimaryContainer: '#451B00',
    secondaryContainer: '#D4C4B2',
    onSecondaryContainer: '#15100C',
  },
  dark: {
    surface: '#2C2622',
    surfaceContainerLowest: '#3D3732',
    surfaceContainerLow: '#15100C',
    surfaceContainer: '#2C2622',
    surfaceContainerHigh: '#3D3732',
    surfaceContainerHighest: '#3D3732',
    outlineVariant: '#5D5651',
    outline: '#8F8882',
    onSurfaceVariant: '#CDC5BF',
    onSurface: '#FFF8F2',
    primary: '#EEBF6C',
    onPrimary: '#15100C',
    primaryContainer: '#5D4322',
    onPrimaryContainer: '#FFFBCF',
    secondaryContainer: '#5D5651',
    onSecondaryContainer: '#FFF8F2',
  },
};

export const ILLUSTRATION_ROLES = [
  'bg',
  'deviceBody',
  'deviceStroke',
  'screen',
  'accent',
  'warm',
  'accent2',
] as const;

export type IllustrationRole = (typeof ILLUSTRATION_ROLES)[number];

export const ILLUSTRATION_COLORS: SchemePalettes<Record<IllustrationRole, Hex>> = {
  light: {
    bg: '#EAF7FE',
    deviceBody: '#FFFFFF',
    deviceStroke: '#00374F',
    screen: '#CFEEFD',
    accent: '#4FC3F7',
    warm: '#FFB547',
    accent2: '#00618E',
  },
  dark: {
    bg: '#10232D',
    deviceBody: '#2A3A44',
    deviceStroke: '#A6E0FA',
    screen: '#1B4A60',
    accent: '#4FC3F7',
    warm: '#FFB547',
    accent2: '#7DD3FA',
  },
};

export interface TypeStyle {
  size: number;
  line: number;
  weight: number;
  spacing: number;
}

export const TYPE_SCALE = {
  displayLarge: { size: 57, line: 64, weight: 400, spacing: 0 },
  displayMedium: { size: 45, line: 52, weight: 400, spacing: 0 },
  displaySmall: { size: 36, line: 44, weight: 400, spacing: 0 },
  headlineLarge: { size: 32, line: 40, weight: 400, spacing: 0 },
  headlineMedium: { size: 28, line: 36, weight: 400, spacing: 0 },
  headlineMediumEmphasized: { size: 28, line: 36, weight: 600, spacing: 0 },
  headlineSmall: { size: 24, line: 32, weight: 400, spacing: 0 },
  titleLarge: { size: 22, line: 28, weight: 400, spacing: 0 },
  titleMedium: { size: 16, line: 24, weight: 500, spacing: 0.15 },
  titleSmall: { size: 14, line: 20, weight: 500, spacing: 0.1 },
  bodyLarge: { size: 16, line: 24, weight: 400, spacing: 0.5 },
  bodyMedium: { size: 14, line: 20, weight: 400, spacing: 0.25 },
  bodySmall: { size: 12, line: 16, weight: 400, spacing: 0.4 },
  labelLarge: { size: 14, line: 20, weight: 500, spacing: 0.1 },
  labelMedium: { size: 12, line: 16, weight: 500, spacing: 0.5 },
  labelSmall: { size: 11, line: 16, weight: 500, spacing: 0.5 },
  code: { size: 36, line: 44, weight: 500, spacing: 0 },
} as const satisfies Record<string, TypeStyle>;

export type TypeVariant = keyof typeof TYPE_SCALE;

export const RADII = {
  listInner: 4,
  leading: 16,
  chip: 20,
  list: 20,
  card: 24,
  dialog: 28,
  full: 999,
} as const;

export const SPACING = [4, 8, 12, 16, 20, 24, 32, 40, 48, 64] as const;

export const MIN_TOUCH_TARGET = 48;

/** Width over height of every picture (800 by 603). */
export const PICTURE_WIDTH = 800;
export const PICTURE_HEIGHT = 603;
export const PICTURE_ASPECT = PICTURE_WIDTH / PICTURE_HEIGHT;
