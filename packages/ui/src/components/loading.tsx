export interface LoadingIndicatorProps {
  label: string;
  kind?: 'contained' | 'small';
}

/** A spinner with an accessible label: 72 pixels in a primary-container circle, or 20 pixels. */
export function LoadingIndicator({ label, kind = 'small' }: LoadingIndicatorProps) {
  return (
    <span class={`sw-loading sw-loading--${kind}`} role="progressbar" aria-label={label}>
      <svg class="sw-spinner" viewBox="0 0 24 24" aria-hidden={true}>
        <circle cx="12" cy="12" r="9" fill="none" stroke-width="3" stroke-linecap="round" stroke-dasharray="40 100" />
      </svg>
    </span>
  );
}
