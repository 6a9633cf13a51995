import { afterEach, describe, expect, it, vi } from 'vitest';
import { focusTrap } from './focusTrap';

const traps: { destroy?: () => void }[] = [];

// A page with a control behind the dialog, and a dialog of three controls, the last disabled.
function setUp() {
  document.body.innerHTML = `
    <button id="opener">Open</button>
    <button id="behind">Behind</button>
    <div id="dialog" tabindex="-1">
      <button id="first">Close</button>
      <textarea id="middle" data-initial-focus></textarea>
      <button id="last">Cancel</button>
      <button id="off" disabled>Submit</button>
    </div>`;
  const byId = (id: string) => document.getElementById(id)!;
  byId('opener').focus();
  const onclose = vi.fn();
  const trap = focusTrap(byId('dialog'), { onclose })!;
  traps.push(trap);
  const key = (key: string, shiftKey = false, code = key) => {
    const event = new KeyboardEvent('keydown', { key, code, shiftKey, bubbles: true, cancelable: true });
    document.activeElement!.dispatchEvent(event);
    return event;
  };
  return { byId, onclose, key };
}

afterEach(() => {
  for (const trap of traps.splice(0)) trap.destroy?.();
  document.body.innerHTML = '';
});

describe('focusTrap', () => {
  it('takes the focus at its initial control and gives it back to the opener when it goes', () => {
    const { byId } = setUp();
    expect(document.activeElement).toBe(byId('middle'));
    traps.pop()!.destroy!();
    expect(document.activeElement).toBe(byId('opener'));
  });

  it.each([
    ['Tab from the last enabled control', 'last', 'Tab', false, 'first'],
    ['Shift+Tab from the first', 'first', 'Tab', true, 'last'],
    // As WebKitGTK sends it: GTK's ISO_Left_Tab has no key name.
    ['Shift+Tab without a key name', 'first', 'Unidentified', true, 'last'],
  ])('%s wraps around inside the dialog', (_, from, name, shift, to) => {
    const { byId, key } = setUp();
    byId(from).focus();
    expect(key(name, shift, 'Tab').defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId(to));
  });

  it('leaves Tab between inner controls to the browser', () => {
    const { byId, key } = setUp();
    byId('first').focus();
    expect(key('Tab').defaultPrevented).toBe(false);
  });

  it('brings focus that lands behind the dialog back into it, and Escape still closes', () => {
    const { byId, onclose, key } = setUp();
    byId('behind').focus();
    expect(document.activeElement).toBe(byId('middle'));
    document.body.focus();
    const escape = key('Escape');
    expect(escape.defaultPrevented).toBe(true);
    expect(onclose).toHaveBeenCalledOnce();
  });

  it('keeps no listener once gone', () => {
    const { byId, onclose, key } = setUp();
    traps.pop()!.destroy!();
    key('Escape');
    byId('behind').focus();
    expect(onclose).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(byId('behind'));
  });
});
