import type { ComponentChildren, JSX } from 'preact';
import { useId } from 'preact/hooks';
import { roleColor } from '../theme';
import { Heading } from './text';

const CARD_SURFACES = {
  container: 'surfaceContainer',
  low: 'surfaceContainerLow',
  lowest: 'surfaceContainerLowest',
  high: 'surfaceContainerHigh',
} as const;

export type CardSurface = keyof typeof CARD_SURFACES;

export function Card({
  surface = 'container',
  class: className,
  children,
  ...rest
}: { surface?: CardSurface; class?: string; children?: ComponentChildren } & Omit<
  JSX.HTMLAttributes<HTMLDivElement>,
  'class'
>) {
  return (
    <div
      {...rest}
      class={className ? `sw-card ${className}` : 'sw-card'}
      style={{ background: roleColor(CARD_SURFACES[surface]) }}
    >
      {children}
    </div>
  );
}

export interface DialogProps {
  title: string;
  children?: ComponentChildren;
  /** The buttons, drawn aligned to the right. */
  actions?: ComponentChildren;
  id?: string;
}

/**
 * The dialog card: a modal dialog labelled by its title. The layer around it
 * (scrim, focus, Escape) belongs to whoever opens it.
 */
export function Dialog({ title, children, actions, id }: DialogProps) {
  const titleId = useId();
  return (
    <div id={id} class="sw-dialog" role="dialog" aria-modal="true" aria-labelledby={titleId}>
      <Heading id={titleId} level={2} variant="headlineSmall">
        {title}
      </Heading>
      <div class="sw-dialog-content">{children}</div>
      {actions && <div class="sw-dialog-actions">{actions}</div>}
    </div>
  );
}
