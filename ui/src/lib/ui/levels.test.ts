import { describe, expect, it } from 'vitest';
import { barPixels, sameHeights } from './levels';

const steady = (r: number) => () => r;

describe('level bars in whole pixels', () => {
  it.each([
    ['silence', 0, 1],
    ['a quiet room', 0.001, 1],
    ['a quiet room on a doubled screen', 0.001, 2],
  ])('%s moves no bar, whatever the jitter', (_, rms, scale) => {
    const lowest = barPixels(rms, 8, 4, 20, scale, steady(0));
    const highest = barPixels(rms, 8, 4, 20, scale, steady(1));
    expect(sameHeights(lowest, highest)).toBe(true);
    expect(lowest.every((height) => height === 4)).toBe(true);
  });

  it('speech moves the bars, to device pixels', () => {
    const heights = barPixels(0.03, 3, 4, 20, 2, steady(0.5));
    expect(heights).toEqual([8.5, 8.5, 8.5]);
    expect(sameHeights(heights, barPixels(0.01, 3, 4, 20, 2, steady(0.5)))).toBe(false);
  });

  it('tells heights apart by count as well', () => {
    expect(sameHeights([4, 4], [4, 4, 4])).toBe(false);
  });
});
