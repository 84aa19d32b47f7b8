import type { ComponentChildren } from 'preact';
import { Button, Icon, LoadingIndicator, Text, type ButtonVariant, type IconName, type TextTone } from '@sidewell/ui';
import { useSay } from '../i18n/language';
import { words, type Wording } from '../i18n/words';
import { PROBLEM_ACTION_LABELS, type ProblemAction, type Severity } from './view';

const SEVERITY_ICON: Record<Severity, IconName> = { error: 'error', warning: 'warning', info: 'info' };
/** The content colour on each severity's container. */
const SEVERITY_TONE: Record<Severity, TextTone> = { error: 'onErrorContainer', warning: 'onWarningContainer', info: 'onPrimaryContainer' };

export interface BannerProps {
  severity: Severity;
  title: Wording;
  message: Wording;
  hint?: Wording | null;
  /** Small, selectable: the engine's note, a log path. */
  detail?: Wording | null;
  button?: ComponentChildren;
}

/**
 * A problem or notice: errors are alerts, the rest status; every change is
 * announced politely.
 */
export function Banner({ severity, title, message, hint, detail, button }: BannerProps) {
  const say = useSay();
  const tone = SEVERITY_TONE[severity];
  return (
    <div class={`banner banner--${severity}`} role={severity === 'error' ? 'alert' : 'status'} aria-live="polite">
      <Icon name={SEVERITY_ICON[severity]} size={24} tone={tone} class="banner-icon" />
      <div class="banner-body">
        <Text variant="titleSmall" tone={tone} class="banner-title">
          {say(title)}
        </Text>
        <Text variant="bodyMedium" tone={tone} class="banner-text">
          {say(message)}
        </Text>
        {hint && (
          <Text variant="bodySmall" tone={tone} class="banner-text">
            {say(hint)}
          </Text>
        )}
        {detail && (
          <Text variant="bodySmall" tone={tone} selectable breakAnywhere class="banner-detail">
            {say(detail)}
          </Text>
        )}
      </div>
      {button && <div class="banner-button">{button}</div>}
    </div>
  );
}

export interface BusyButtonProps {
  label: string;
  /** The running job's text: the button shows it with a small indicator and takes no press. */
  busy?: string | null;
  icon?: IconName;
  variant: ButtonVariant;
  disabled?: boolean;
  id?: string;
  name?: string;
  onPress: () => void;
}

export function BusyButton({ label, busy, icon, variant, disabled, id, name, onPress }: BusyButtonProps) {
  if (busy) {
    return (
      <span class="busy-button">
        <LoadingIndicator kind="small" label={busy} />
        <Button id={id} label={busy} variant={variant} disabled aria-busy="true" />
      </span>
    );
  }
  return <Button id={id} label={label} icon={icon} variant={variant} disabled={disabled} aria-label={name} onClick={onPress} />;
}

/** A problem's button: filled for repair and the cable setup, outlined otherwise; none for "none". */
export function ProblemButton({
  action,
  disabled,
  busy,
  onPress,
}: {
  action: ProblemAction;
  disabled: boolean;
  busy: string | null;
  onPress: () => void;
}) {
  const say = useSay();
  const label = PROBLEM_ACTION_LABELS[action];
  if (label === null) return null;
  const filled = action === 'repair' || action === 'useCable';
  return (
    <BusyButton
      label={say(words(label))}
      busy={busy}
      icon={action === 'useCable' ? 'usb' : undefined}
      variant={filled ? 'filled' : 'outlined'}
      disabled={disabled}
      onPress={onPress}
    />
  );
}
