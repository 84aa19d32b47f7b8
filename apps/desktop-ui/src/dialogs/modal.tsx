import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Dialog } from '@sidewell/ui';

/** What Tab may reach inside a dialog: links, buttons, fields and anything with a tab index, unless -1 or disabled. */
const FOCUSABLE = 'a[href], button, input, textarea, select, [tabindex]';

export function focusablesIn(root: ParentNode): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.getAttribute('tabindex') !== '-1' && !(el as HTMLButtonElement).disabled && !(el instanceof HTMLInputElement && el.type === 'hidden'),
  );
}

export interface ModalFrameProps {
  title: string;
  /** The element id that takes focus on opening; else the first focusable one. */
  firstFocus?: string;
  /** What Escape does: each dialog says. */
  onEscape: () => void;
  actions?: ComponentChildren;
  children?: ComponentChildren;
}

/**
 * The frame every dialog shares: a scrim over the window, the card, focus
 * inside on opening, Tab and Shift+Tab wrapping at both ends, Escape running
 * the dialog's own action. What lies beneath is made inert by the layer.
 */
export function ModalFrame({ title, firstFocus, onEscape, actions, children }: ModalFrameProps) {
  const root = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const named = firstFocus ? document.getElementById(firstFocus) : null;
    const target = named && el.contains(named) ? named : focusablesIn(el)[0];
    target?.focus();
  }, []);

  // Listening from the commit, not after the paint: a key pressed as the
  // dialog appears would otherwise reach neither it nor the page beneath.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = root.current;
      if (!el) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        escape.current();
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusablesIn(el);
      e.preventDefault();
      if (items.length === 0) return;
      const at = items.indexOf(document.activeElement as HTMLElement);
      const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + items.length) % items.length;
      items[next]!.focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, []);

  return (
    <div class="dialog-scrim" ref={root}>
      <Dialog title={title} actions={actions}>
        {children}
      </Dialog>
    </div>
  );
}
