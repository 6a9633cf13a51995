// Every text colour of the pages against every background it is drawn on, in both themes, read
// from the style sheets themselves: at least 4.5:1 (WCAG AA for text below 18 px).
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

type Theme = 'light' | 'dark';
type Rgba = [number, number, number, number];

// The custom properties of a sheet's first ":root" block.
function readTokens(file: string): Map<string, string> {
  const sheet = readFileSync(resolve(import.meta.dirname, file), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
  const root = sheet.slice(sheet.indexOf(':root {'), sheet.indexOf('}', sheet.indexOf(':root {')));
  return new Map([...root.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

// The arguments of a function call, split at its top-level commas.
function splitArguments(inner: string): string[] {
  const parts: string[] = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < inner.length; i++) {
    if (inner[i] === '(') depth++;
    else if (inner[i] === ')') depth--;
    else if (inner[i] === ',' && depth === 0) {
      parts.push(inner.slice(start, i).trim());
      start = i + 1;
    }
  }
  parts.push(inner.slice(start).trim());
  return parts;
}

function resolveColour(value: string, tokens: Map<string, string>, theme: Theme): Rgba {
  const call = /^([\w-]+)\(([\s\S]*)\)$/.exec(value);
  if (value.startsWith('var(')) {
    const name = value.slice(4, -1).trim();
    const token = tokens.get(name);
    if (token === undefined) throw new Error(`no token ${name}`);
    return resolveColour(token, tokens, theme);
  }
  if (value.startsWith('#')) {
    const hex = value.length === 4 ? [...value.slice(1)].map((c) => c + c).join('') : value.slice(1);
    return [0, 2, 4].map((at) => parseInt(hex.slice(at, at + 2), 16)).concat(1) as Rgba;
  }
  if (call && call[1] === 'light-dark') {
    const [light, dark] = splitArguments(call[2]);
    return resolveColour(theme === 'light' ? light : dark, tokens, theme);
  }
  if (call && (call[1] === 'rgb' || call[1] === 'rgba')) {
    const [r, g, b, a = '1'] = splitArguments(call[2]);
    return [Number(r), Number(g), Number(b), Number(a)];
  }
  throw new Error(`cannot read the colour ${value}`);
}

// Layers from the bottom up, each laid over the ones below it.
function composite(layers: Rgba[]): Rgba {
  return layers.reduce((below, [r, g, b, a]) => [
    r * a + below[0] * (1 - a),
    g * a + below[1] * (1 - a),
    b * a + below[2] * (1 - a),
    1,
  ]);
}

function luminance([r, g, b]: Rgba): number {
  const linear = (channel: number) => {
    const c = channel / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [high, low] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (high + 0.05) / (low + 0.05);
}

// A text token and the backgrounds it is drawn on, each a stack of tokens from the bottom up.
type Pair = [text: string, backgrounds: string[][]];

const SURFACES = [['--window-bg'], ['--view-bg'], ['--card-bg']];
const ON_CARD = (layer: string) => [['--card-bg', layer], ['--window-bg', layer]];

const MAIN_WINDOW: Pair[] = [
  ['--text', [...SURFACES, ...ON_CARD('--hover'), ...ON_CARD('--active'), ...ON_CARD('--button-bg'), ...ON_CARD('--accent-soft'), ...ON_CARD('--warning-soft'), ['--window-bg', '--tab-selected']]],
  ['--text-dim', [...SURFACES, ...ON_CARD('--hover'), ...ON_CARD('--button-bg'), ...ON_CARD('--accent-soft')]],
  ['--accent-text', [...SURFACES, ...ON_CARD('--accent-soft'), ...ON_CARD('--hover')]],
  ['--accent-fg', [['--accent-bg'], ['--accent-bg-hover']]],
  ['--destructive-fg', [['--destructive']]],
  ['--destructive-text', [...SURFACES, ...ON_CARD('--destructive-soft'), ...ON_CARD('--hover'), ...ON_CARD('--button-bg')]],
  ['--success-text', [...SURFACES, ...ON_CARD('--success-soft')]],
  ['--warning-text', SURFACES],
  ['--channel-local', [...SURFACES, ...ON_CARD('--accent-soft')]],
  ['--channel-remote', [...SURFACES, ...ON_CARD('--channel-remote-soft')]],
];

const ACKNOWLEDGEMENTS: Pair[] = [
  ['--text', [['--background'], ['--background', '--row']]],
  ['--text-muted', [['--background'], ['--background', '--row']]],
  ['--accent', [['--background', '--row', '--licence-bg']]],
];

// Graphics that carry no text, on what they are drawn on: 3:1 (WCAG non-text contrast).
const GRAPHICS: Pair[] = [
  ['--waveform-rest', SURFACES],
  ['--icon-dim', [...SURFACES, ...ON_CARD('--hover')]],
];

const AA_BELOW_18PX = 4.5;
const NON_TEXT = 3;

function ratios(file: string, pairs: Pair[], themes: Theme[]): [string, number][] {
  const tokens = readTokens(file);
  return themes.flatMap((theme) =>
    pairs.flatMap(([text, backgrounds]) =>
      backgrounds.map((stack): [string, number] => {
        const background = composite(stack.map((layer) => resolveColour(`var(${layer})`, tokens, theme)));
        const foreground = composite([background, resolveColour(`var(${text})`, tokens, theme)]);
        return [`${theme}: ${text} on ${stack.join(' + ')}`, Math.round(contrast(foreground, background) * 100) / 100];
      }),
    ),
  );
}

describe('text contrast', () => {
  it.each([
    ['the main window', '../styles/tokens.css', MAIN_WINDOW, ['light', 'dark'] as Theme[]],
    ['the acknowledgements window', '../acknowledgements/acknowledgements.css', ACKNOWLEDGEMENTS, ['light', 'dark'] as Theme[]],
  ])('meets AA in %s', (_name, file, pairs, themes) => {
    const failing = ratios(file, pairs, themes).filter(([, ratio]) => ratio < AA_BELOW_18PX);
    expect(failing).toEqual([]);
  });

  it('graphics of the main window stand out 3:1 in both themes', () => {
    const failing = ratios('../styles/tokens.css', GRAPHICS, ['light', 'dark']).filter(([, ratio]) => ratio < NON_TEXT);
    expect(failing).toEqual([]);
  });

  it('reads what the pages are known to show', () => {
    // White on the design's reference blue, as the active time badge was: 3.77:1.
    const tokens = new Map([['--blue', '#3584e4'], ['--white', '#ffffff']]);
    const ratio = contrast(resolveColour('var(--white)', tokens, 'light'), resolveColour('var(--blue)', tokens, 'light'));
    expect(ratio).toBeCloseTo(3.77, 2);
  });
});
