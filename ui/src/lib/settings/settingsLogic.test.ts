import { describe, expect, it } from 'vitest';
import { formatBytes } from './settingsLogic';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1.0 kB'],
    [290_000_000, '290 MB'],
    [3_400_000_000, '3.4 GB'],
    [35_000_000, '35 MB'],
    [9_960_000_000, '10 GB'],
    [999_999, '1.0 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });
});
