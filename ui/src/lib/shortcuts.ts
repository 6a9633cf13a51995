// The keys the settings page lists. The page root hears them; the view on screen offers what they
// do there, and a key whose action the view lacks does nothing.
export type Shortcut = 'record' | 'save' | 'settings' | 'back';

const withCtrl: Record<string, Shortcut> = { r: 'record', s: 'save', ',': 'settings' };
// The key's place, for layouts whose letters are not Latin.
const byCode: Record<string, Shortcut> = { KeyR: 'record', KeyS: 'save', Comma: 'settings' };

export function shortcutOf(event: KeyboardEvent): Shortcut | null {
  if (event.altKey || event.shiftKey || event.metaKey) return null;
  if (event.key === 'Escape') return event.ctrlKey ? null : 'back';
  if (!event.ctrlKey) return null;
  return withCtrl[event.key.toLowerCase()] ?? (/^[\x20-\x7e]$/.test(event.key) ? null : byCode[event.code] ?? null);
}

const offered = new Map<Shortcut, () => void>();

/** The view's action for a key while it is shown; the function it gives withdraws it. */
export function offerShortcut(shortcut: Shortcut, action: () => void): () => void {
  offered.set(shortcut, action);
  return () => {
    if (offered.get(shortcut) === action) offered.delete(shortcut);
  };
}

/** Runs the action offered for the key; false when the view on screen offers none. */
export function runOfferedShortcut(shortcut: Shortcut): boolean {
  const action = offered.get(shortcut);
  action?.();
  return !!action;
}
