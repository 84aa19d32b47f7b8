import type { ColorRole } from '../tokens';
import { roleColor } from '../theme';
import type { IconName } from '../icon-names';

export interface IconProps {
  name: IconName;
  /** In pixels; icons do not follow the text size. */
  size?: number;
  tone?: ColorRole;
  class?: string;
}

/** A glyph of the icon font; decoration only, hidden from assistive technology. */
export function Icon({ name, size = 24, tone, class: className }: IconProps) {
  return (
    <span
      class={className ? `sw-icon ${className}` : 'sw-icon'}
      aria-hidden={true}
      translate={false}
      data-icon={name}
      style={{
        fontSize: `${size}px`,
        width: `${size}px`,
        height: `${size}px`,
        color: tone ? roleColor(tone) : undefined,
      }}
    >
      {name}
    </span>
  );
}
