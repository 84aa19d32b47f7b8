// The glyphs the page names. The build cuts the icon font down to exactly
// these and fails when one of them is not in the font; `Icon` takes only
// these names, so a screen cannot ask for a glyph the font was cut without.
export const ICON_NAMES = [
  'tablet_android',
  'smartphone',
  'settings',
  'help',
  'desktop_windows',
  'sync',
  'phonelink_lock',
  'error',
  'warning',
  'info',
  'usb',
  'wifi',
  'check_circle',
  'link_off',
  'screen_rotation',
  'open_in_new',
  'download',
  'description',
  'share',
  'mail',
  'code',
  'visibility',
  'visibility_off',
  'system_update',
] as const;

export type IconName = (typeof ICON_NAMES)[number];

/** The family the cut font is registered under. */
export const ICON_FONT_FAMILY = 'Material Symbols Rounded';

/** Axis values the cut font is pinned to (it carries no variations). */
export const ICON_FONT_AXES = { FILL: 0, GRAD: 0, opsz: 24, wght: 400 } as const;
