import { describe, expect, it } from 'vitest';
import { formatMessageStats } from './messageStats';

describe('formatMessageStats', () => {
  it.each([
    [{ tokenCount: 12, promptChars: 300, elapsedSeconds: 1.5, tokensPerSecond: 8, modelPath: '/models/qwen-0.5b' }, '12 tokens · ~300 prompt chars · 1.5s · 8 tok/s · qwen-0.5b'],
    [{ tokenCount: 0 }, '0 tokens'],
    [{ modelPath: '/models/', modelType: 'qwen' }, 'qwen'],
    [{ modelType: 'qwen' }, ''],
    [{ tokensPerSecond: 23.456789 }, '23.456789 tok/s'],
  ])('%j', (stats, expected) => {
    expect(formatMessageStats(stats)).toBe(expected);
  });
});
