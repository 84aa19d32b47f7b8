import type { JSX } from 'preact';
import { useId, useLayoutEffect, useRef } from 'preact/hooks';
import type { IconName } from '../icon-names';
import { Icon } from './icon';
import { Text } from './text';

export interface TextFieldProps
  extends Omit<JSX.InputHTMLAttributes<HTMLInputElement>, 'label' | 'value' | 'onInput' | 'class'> {
  label: string;
  value: string;
  onValue: (value: string) => void;
  hint?: string;
  /** Shown under the field in place of the hint, and outlines the field in the error colour. */
  error?: string;
  trailing?: { icon: IconName; label: string; onClick: () => void };
}

/**
 * A labelled one-line field. It never capitalises or corrects what is typed:
 * the page's fields hold addresses, codes and names. Completion is off
 * unless asked for (a one-time code).
 */
export function TextField({ label, value, onValue, hint, error, trailing, id, autoComplete, ...rest }: TextFieldProps) {
  const ownId = useId();
  const inputId = typeof id === 'string' ? id : ownId;
  const noteId = `${inputId}-note`;
  const note = error ?? hint;
  // Set as an attribute: where the browser has an `autocorrect` property, a
  // text given to the property reads as "on".
  const input = useRef<HTMLInputElement>(null);
  useLayoutEffect(() => input.current?.setAttribute('autocorrect', 'off'), []);
  return (
    <div class={error ? 'sw-field sw-field--error' : 'sw-field'}>
      <label for={inputId} class="sw-field-label">
        <Text variant="labelLarge" tone="onSurfaceVariant">
          {label}
        </Text>
      </label>
      <div class="sw-field-box">
        <input
          {...rest}
          ref={input}
          id={inputId}
          class="sw-field-input"
          value={value}
          onInput={(e) => onValue(e.currentTarget.value)}
          autocapitalize="off"
          autocomplete={typeof autoComplete === 'string' ? autoComplete : 'off'}
          spellcheck={false}
          aria-invalid={error ? true : undefined}
          aria-describedby={note ? noteId : undefined}
        />
        {trailing && (
          <button type="button" class="sw-field-trailing" aria-label={trailing.label} onClick={trailing.onClick}>
            <Icon name={trailing.icon} size={24} />
          </button>
        )}
      </div>
      {note && (
        <div id={noteId} class="sw-field-note">
          {error && <Icon name="error" size={16} tone="error" />}
          <Text variant="bodySmall" tone={error ? 'error' : 'onSurfaceVariant'}>
            {note}
          </Text>
        </div>
      )}
    </div>
  );
}
