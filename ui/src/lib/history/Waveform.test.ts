import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, type Mounted } from '../../testing/dom';
import Waveform from './Waveform.svelte';

let view: Mounted | undefined;

afterEach(() => {
  view?.destroy();
  view = undefined;
});

const pins = [
  { id: 1, recordId: 'r1', timeSecs: 10, label: null },
  { id: 2, recordId: 'r1', timeSecs: 30, label: null },
];

function open(onseek = vi.fn(), onpin = vi.fn()) {
  view = render(Waveform, { points: [0.2, 1, 0.5], progress: 25, duration: 40, currentTime: 10, pins, onseek, onpin });
  return { onseek, onpin, slider: view.query<SVGSVGElement>('[role="slider"]')! };
}

// The roles that make an element a control of its own, which a slider may not hold.
const INTERACTIVE_ROLES = ['button', 'link', 'checkbox', 'menuitem', 'option', 'radio', 'slider', 'switch', 'tab', 'textbox'];

describe('the waveform', () => {
  it('holds no focusable or interactive element inside its slider, pins included', () => {
    const { slider } = open();
    expect(slider.querySelectorAll('.pin')).toHaveLength(2);
    const nested = [...slider.querySelectorAll('*')].filter(
      (element) => element.hasAttribute('tabindex') || INTERACTIVE_ROLES.includes(element.getAttribute('role') ?? ''),
    );
    expect(nested.map((element) => element.outerHTML)).toEqual([]);
  });

  it('plays a clicked pin without also seeking where the click fell', () => {
    const { onseek, onpin, slider } = open();
    slider.querySelectorAll('.pin')[1].dispatchEvent(new MouseEvent('click', { bubbles: true }));
    expect(onpin).toHaveBeenCalledWith(pins[1]);
    expect(onseek).not.toHaveBeenCalled();
  });

  it('seeks from the keyboard on the slider itself', () => {
    const { onseek, slider } = open();
    slider.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));
    expect(onseek).toHaveBeenCalledWith(15);
  });
});
