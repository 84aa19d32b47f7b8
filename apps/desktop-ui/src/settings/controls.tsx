// The settings page's two controls: a switch row and a row of pill-shaped
// choices. Both are native buttons with the matching roles, so the keyboard
// and assistive technology treat them as a switch and a radio group.
import { useId, useRef } from 'preact/hooks';
import { Text } from '@sidewell/ui';
import { onRovingKey } from '../frame/roving';

export interface SwitchRowProps {
  title: string;
  body: string;
  on: boolean;
  disabled?: boolean;
  /** The accessible name, when it must say more than the title (which device). */
  name?: string;
  onChange: (on: boolean) => void;
}

/** A row at least 64 pixels high: the title and its text, and the switch at the end. */
export function SwitchRow({ title, body, on, disabled, name, onChange }: SwitchRowProps) {
  const id = useId();
  return (
    <div class="switch-row">
      <div class="switch-text">
        <Text id={`${id}-title`} variant="titleSmall">
          {title}
        </Text>
        <Text id={`${id}-body`} variant="bodyMedium" tone="onSurfaceVariant">
          {body}
        </Text>
      </div>
      <button
        type="button"
        role="switch"
        class="switch"
        aria-checked={on}
        aria-label={name}
        aria-labelledby={name ? undefined : `${id}-title`}
        aria-describedby={`${id}-body`}
        disabled={disabled}
        onClick={() => onChange(!on)}
      >
        <span class="switch-thumb" aria-hidden="true" />
      </button>
    </div>
  );
}

export interface Choice<T extends string> {
  value: T;
  label: string;
  /** The language the label is written in, when it is not the page's. */
  lang?: string;
}

export interface ChoiceGroupProps<T extends string> {
  /** The group's accessible name. */
  name: string;
  choices: readonly Choice<T>[];
  /** Null while the value is not known: nothing is chosen and the group is disabled. */
  value: T | null;
  onChoose: (value: T) => void;
}

/** A wrapping row of pills; only the chosen one takes Tab, arrow keys move the choice, Space chooses. */
export function ChoiceGroup<T extends string>({ name, choices, value, onChoose }: ChoiceGroupProps<T>) {
  const pills = useRef<Record<string, HTMLButtonElement | null>>({});
  const values = choices.map((c) => c.value);
  const chosen = value !== null && values.includes(value) ? value : values[0];
  const unknown = value === null;
  return (
    <div class="pill-group" role="radiogroup" aria-label={name} aria-disabled={unknown || undefined}>
      {choices.map((c, i) => (
        <button
          key={c.value}
          ref={(el) => {
            pills.current[c.value] = el;
          }}
          type="button"
          role="radio"
          class="pill"
          lang={c.lang}
          aria-checked={c.value === value}
          disabled={unknown}
          tabIndex={c.value === chosen ? 0 : -1}
          onClick={() => onChoose(c.value)}
          onKeyDown={(e) => onRovingKey(e, values, i, onChoose, (v) => pills.current[v]?.focus())}
        >
          {c.label}
        </button>
      ))}
    </div>
  );
}
