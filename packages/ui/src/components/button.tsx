import type { JSX } from 'preact';
import type { IconName } from '../icon-names';
import { Icon } from './icon';

export const BUTTON_VARIANTS = ['filled', 'tonal', 'outlined', 'text', 'danger'] as const;
export type ButtonVariant = (typeof BUTTON_VARIANTS)[number];

export interface ButtonProps extends Omit<JSX.ButtonHTMLAttributes<HTMLButtonElement>, 'size' | 'label' | 'icon'> {
  label: string;
  icon?: IconName;
  variant?: ButtonVariant;
  /** "critical" turns outlined and text buttons to the error colour. */
  tone?: 'default' | 'critical';
  size?: 's' | 'm';
}

/**
 * A pill-shaped button. Its state layer (the content colour at 10 % alpha) is
 * shown at 80 % opacity while hovered and in full while pressed; a disabled
 * button is drawn at 40 % opacity. The touch target is at least 48 pixels
 * either way, whatever the drawn size.
 */
export function Button({
  label,
  icon,
  variant = 'filled',
  tone = 'default',
  size = 's',
  type = 'button',
  class: className,
  ...rest
}: ButtonProps) {
  const classes = ['sw-button', `sw-button--${variant}`, `sw-button--${size}`];
  if (tone === 'critical') classes.push('sw-button--critical');
  if (typeof className === 'string') classes.push(className);
  return (
    <button {...rest} type={type} class={classes.join(' ')}>
      {icon && <Icon name={icon} size={20} />}
      <span class="sw-button-label">{label}</span>
    </button>
  );
}
