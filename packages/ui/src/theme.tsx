import { createContext, type ComponentChildren } from 'preact';
import { useContext, useEffect, useLayoutEffect, useState } from 'preact/hooks';
import { alphaOf, channels, kebab } from './color';
import {
  COLORS,
  DIALOG_SCRIM,
  ILLUSTRATION_COLORS,
  type ColorRole,
  type Hex,
  type IllustrationRole,
  type PartialPalette,
  type Scheme,
  type SchemePalettes,
} from './tokens';

/** "--color-on-surface-variant" for onSurfaceVariant. */
export function colorVar(role: ColorRole): string {
  return `--color-${kebab(role)}`;
}

/** "--color-illus-device-body" for deviceBody. */
export function illustrationVar(role: IllustrationRole): string {
  return `--color-illus-${kebab(role)}`;
}

/** A CSS colour that reads a role's variable, with an optional opacity. */
export function roleColor(role: ColorRole, alpha?: number): string {
  return alpha === undefined ? `rgb(var(${colorVar(role)}))` : `rgb(var(${colorVar(role)}) / ${alpha})`;
}

/** Every style variable of a scheme: roles and illustration colours as "R G B". */
export function themeVariables(scheme: Scheme): Record<string, string> {
  const vars: Record<string, string> = {};
  for (const [role, hex] of Object.entries(COLORS[scheme]) as [ColorRole, Hex][]) {
    vars[colorVar(role)] = channels(hex);
  }
  for (const [role, hex] of Object.entries(ILLUSTRATION_COLORS[scheme]) as [IllustrationRole, Hex][]) {
    vars[illustrationVar(role)] = channels(hex);
  }
  // The scrim keeps its alpha: it is drawn as it stands, not through a role.
  const scrim = DIALOG_SCRIM[scheme];
  vars['--dialog-scrim'] = `rgb(${channels(scrim)} / ${alphaOf(scrim).toFixed(3)})`;
  return vars;
}

/** The variables a palette override sets for one scheme: only its roles. */
export function overrideVariables(palette: PartialPalette): Record<string, string> {
  const vars: Record<string, string> = {};
  for (const [role, hex] of Object.entries(palette) as [ColorRole, Hex][]) {
    vars[colorVar(role)] = channels(hex);
  }
  return vars;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';
const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

function useMediaQuery(query: string): boolean {
  const [matches, setMatches] = useState(() => globalThis.matchMedia?.(query).matches ?? false);
  useEffect(() => {
    const list = globalThis.matchMedia?.(query);
    if (!list) return undefined;
    const onChange = () => setMatches(list.matches);
    onChange();
    list.addEventListener('change', onChange);
    return () => list.removeEventListener('change', onChange);
  }, [query]);
  return matches;
}

/** The system's light or dark preference, followed live. */
export function useSystemScheme(): Scheme {
  return useMediaQuery(DARK_QUERY) ? 'dark' : 'light';
}

/** True while the system asks for reduced motion, followed live. */
export function usePrefersReducedMotion(): boolean {
  return useMediaQuery(REDUCED_MOTION_QUERY);
}

const SchemeContext = createContext<Scheme>('light');

/** The scheme the page is drawn in. */
export function useScheme(): Scheme {
  return useContext(SchemeContext);
}

/**
 * Writes the scheme's variables onto the document's root element, so that
 * everything on the page (also what lies outside the tree, such as the body's
 * background) reads them, and rewrites them when the system switches.
 */
export function ThemeProvider({ children, scheme }: { children?: ComponentChildren; scheme?: Scheme }) {
  const system = useSystemScheme();
  const active = scheme ?? system;
  useLayoutEffect(() => {
    const root = document.documentElement;
    for (const [name, value] of Object.entries(themeVariables(active))) {
      root.style.setProperty(name, value);
    }
    root.style.colorScheme = active;
    root.dataset.scheme = active;
  }, [active]);
  return <SchemeContext.Provider value={active}>{children}</SchemeContext.Provider>;
}

/** Replaces some roles for the part of the page inside it. */
export function PaletteOverride({
  palette,
  children,
  class: className,
}: {
  palette: SchemePalettes<PartialPalette>;
  children?: ComponentChildren;
  class?: string;
}) {
  const scheme = useScheme();
  return (
    <div class={className ?? 'sw-palette'} style={overrideVariables(palette[scheme])}>
      {children}
    </div>
  );
}
