/** Heights of level bars: min + rms × 200 × (0.5 + 0.5 × r), held in [min, max], r fresh per bar. */
export function barHeights(rms: number, bars: number, min: number, max: number, random: () => number = Math.random): number[] {
  return Array.from({ length: bars }, () => Math.min(max, Math.max(min, min + rms * 200 * (0.5 + 0.5 * random()))));
}
