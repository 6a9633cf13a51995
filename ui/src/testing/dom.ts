// Small helpers for tests that mount a view and work it the way a user would.
import { flushSync, mount, unmount, type Component } from 'svelte';

export interface Mounted {
  target: HTMLElement;
  text(): string;
  button(name: string): HTMLButtonElement;
  query<T extends Element = HTMLElement>(selector: string): T | null;
  destroy(): void;
}

/** A button by its visible text, accessible name or tooltip. */
export function findButton(root: ParentNode, name: string): HTMLButtonElement | null {
  return (
    [...root.querySelectorAll('button')].find(
      (b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name,
    ) ?? null
  );
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function render(component: Component<any>, props: Record<string, unknown> = {}): Mounted {
  const target = document.createElement('div');
  document.body.append(target);
  const instance = mount(component, { target, props });
  flushSync();
  return {
    target,
    text: () => {
      flushSync();
      return target.textContent?.replace(/\s+/g, ' ').trim() ?? '';
    },
    button(name) {
      flushSync();
      const found = findButton(document.body, name);
      if (!found) throw new Error(`no button "${name}" in: ${document.body.textContent}`);
      return found;
    },
    query: (selector) => {
      flushSync();
      return document.body.querySelector(selector);
    },
    destroy() {
      unmount(instance);
      target.remove();
    },
  };
}

export function type(field: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  field.value = value;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

export function press(element: Element, key: string, options: KeyboardEventInit = {}): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...options });
  element.dispatchEvent(event);
  flushSync();
  return event;
}
