// Keeps the keyboard inside a modal dialog while it is shown: Tab and Shift+Tab wrap around its
// controls, Escape closes it wherever the focus is, and the focus goes back to the control that
// opened it. The page behind is dimmed but still in the document, so without this Tab walks into it.
import type { Action } from 'svelte/action';

export interface FocusTrapOptions {
  onclose: () => void;
}

const FOCUSABLE = 'button, a[href], input, select, textarea, [tabindex]';

/** The controls Tab stops at inside `root`, in document order. */
export function tabStops(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !(el as HTMLButtonElement).disabled && !el.closest('[hidden], [inert]'),
  );
}

/**
 * Use on the dialog element; it takes the focus at once (its `[data-initial-focus]` control, or
 * its first). The dialog element needs tabindex="-1" for a state without controls.
 */
export const focusTrap: Action<HTMLElement, FocusTrapOptions> = (node, options) => {
  let current = options;
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const enter = () => (node.querySelector<HTMLElement>('[data-initial-focus]') ?? tabStops(node)[0] ?? node).focus();

  // Capture on the window: no handler of the page behind sees a key meant for the dialog.
  const onKey = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopImmediatePropagation();
      current.onclose();
      return;
    }
    // WebKitGTK names Shift+Tab (GTK's ISO_Left_Tab) "Unidentified": its code is still Tab.
    if (event.key !== 'Tab' && event.code !== 'Tab') return;
    const stops = tabStops(node);
    const active = document.activeElement;
    const inside = active instanceof Node && node.contains(active) && active !== node;
    if (stops.length === 0) {
      event.preventDefault();
      node.focus();
    } else if (event.shiftKey ? !inside || active === stops[0] : !inside || active === stops.at(-1)) {
      event.preventDefault();
      (event.shiftKey ? stops.at(-1)! : stops[0]).focus();
    }
  };
  // Focus that lands behind the dialog by other ways (a script, the window regaining focus).
  const onFocusIn = (event: FocusEvent) => {
    if (event.target instanceof Node && !node.contains(event.target)) enter();
  };

  window.addEventListener('keydown', onKey, true);
  document.addEventListener('focusin', onFocusIn);
  enter();
  return {
    update(next) {
      current = next;
    },
    destroy() {
      window.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      if (opener?.isConnected) opener.focus();
    },
  };
};
