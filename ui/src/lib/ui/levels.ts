/** Heights of level bars: min + rms × 200 × (0.5 + 0.5 × r), held in [min, max], r fresh per bar. */
export function barHeights(rms: number, bars: number, min: number, max: number, random: () => number = Math.random): number[] {
  return Array.from({ length: bars }, () => Math.min(max, Math.max(min, min + rms * 200 * (0.5 + 0.5 * random()))));
}

/**
 * The bars' heights in whole device pixels (`scale` of them to a CSS pixel): readings too quiet to
 * move a bar by a pixel give the same heights, and the meter need not be drawn again for them.
 */
export function barPixels(rms: number, bars: number, min: number, max: number, scale = 1, random: () => number = Math.random): number[] {
  return barHeights(rms, bars, min, max, random).map((height) => Math.round(height * scale) / scale);
}

export const sameHeights = (a: readonly number[], b: readonly number[]): boolean =>
  a.length === b.length && a.every((height, i) => height === b[i]);
