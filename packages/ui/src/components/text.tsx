import { createContext, type ComponentChildren, type JSX } from 'preact';
import { useContext } from 'preact/hooks';
import { roleColor } from '../theme';
import { TYPE_SCALE, type TypeVariant } from '../tokens';

export const TEXT_TONES = [
  'onSurface',
  'onSurfaceVariant',
  'primary',
  'onPrimary',
  'onPrimaryContainer',
  'onSecondaryContainer',
  'error',
  'onError',
  'onErrorContainer',
  'onSuccessContainer',
  'onWarningContainer',
] as const;

export type TextTone = (typeof TEXT_TONES)[number];

export type Piece = string | { keep: string };

/**
 * Splits a text around every occurrence of the keep-together words; at a
 * position where two words start, the longer one wins.
 */
export function splitKeepTogether(text: string, words: readonly string[]): Piece[] {
  const usable = words.filter((w) => w.length > 0);
  if (usable.length === 0 || text.length === 0) return text.length === 0 ? [] : [text];
  const pieces: Piece[] = [];
  let plainStart = 0;
  let i = 0;
  while (i < text.length) {
    let match = '';
    for (const w of usable) {
      if (w.length > match.length && text.startsWith(w, i)) match = w;
    }
    if (match === '') {
      i += 1;
      continue;
    }
    if (i > plainStart) pieces.push(text.slice(plainStart, i));
    pieces.push({ keep: match });
    i += match.length;
    plainStart = i;
  }
  if (plainStart < text.length) pieces.push(text.slice(plainStart));
  return pieces;
}

const KeepTogetherContext = createContext<readonly string[]>([]);

/** Words that `Text` never breaks inside (the page gives "Wi-Fi"). */
export function KeepTogether({ words, children }: { words: readonly string[]; children?: ComponentChildren }) {
  return <KeepTogetherContext.Provider value={words}>{children}</KeepTogetherContext.Provider>;
}

function renderKept(children: ComponentChildren, words: readonly string[]): ComponentChildren {
  if (typeof children === 'string') {
    return splitKeepTogether(children, words).map((p) =>
      typeof p === 'string' ? p : <span class="sw-nowrap">{p.keep}</span>,
    );
  }
  if (Array.isArray(children)) return children.map((c) => renderKept(c, words));
  return children;
}

export function typeStyle(variant: TypeVariant): JSX.CSSProperties {
  const t = TYPE_SCALE[variant];
  return {
    fontSize: `${t.size}px`,
    lineHeight: `${t.line}px`,
    fontWeight: t.weight,
    letterSpacing: `${t.spacing}px`,
  };
}

export interface TextProps {
  variant?: TypeVariant;
  tone?: TextTone;
  center?: boolean;
  selectable?: boolean;
  breakAnywhere?: boolean;
  as?: 'span' | 'p' | 'div' | 'label' | 'h1' | 'h2' | 'h3' | 'h4' | 'h5' | 'h6';
  id?: string;
  class?: string;
  children?: ComponentChildren;
}

export function Text({
  variant = 'bodyMedium',
  tone = 'onSurface',
  center,
  selectable,
  breakAnywhere,
  as: Tag = 'span',
  id,
  class: className,
  children,
}: TextProps) {
  const words = useContext(KeepTogetherContext);
  const classes = ['sw-text'];
  if (selectable) classes.push('sw-selectable');
  if (breakAnywhere) classes.push('sw-break-anywhere');
  if (className) classes.push(className);
  return (
    <Tag
      id={id}
      class={classes.join(' ')}
      style={{ ...typeStyle(variant), color: roleColor(tone), textAlign: center ? 'center' : undefined }}
    >
      {renderKept(children, words)}
    </Tag>
  );
}

export interface HeadingProps extends Omit<TextProps, 'as'> {
  level?: 1 | 2 | 3 | 4 | 5 | 6;
}

/** A `Text` with the header role. */
export function Heading({ level = 2, variant = 'headlineSmall', ...rest }: HeadingProps) {
  return <Text {...rest} variant={variant} as={`h${level}`} />;
}
