import type { IconName } from '../icon-names';
import { Icon } from './icon';

export const CHIP_TONES = ['neutral', 'success', 'warning', 'error', 'info', 'plain'] as const;
export type ChipTone = (typeof CHIP_TONES)[number];

export function StatusChip({ icon, label, tone = 'neutral' }: { icon: IconName; label: string; tone?: ChipTone }) {
  return (
    <span class={`sw-chip sw-chip--${tone}`}>
      <Icon name={icon} size={18} />
      <span class="sw-chip-label">{label}</span>
    </span>
  );
}
