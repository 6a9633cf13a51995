import { describe, expect, it } from 'vitest';
import { formatRelativeTime, formatTime, listPreview, mergeSegmentsByTime, splitSegmentsBySentence, type TimedSegment } from './format';

const seg = (startTime: number, endTime: number, text: string, speaker: string | null = null): TimedSegment => ({
  startTime,
  endTime,
  text,
  speaker,
});

describe('formatTime', () => {
  it.each([
    [0, '0:00'],
    [59.9, '0:59'],
    [60, '1:00'],
    [4503, '75:03'],
    [12.7, '0:12'],
  ])('%s s reads %s', (seconds, text) => expect(formatTime(seconds)).toBe(text));
});

describe('listPreview', () => {
  const text = 'Before we start the call, please bring the printed report to the meeting on Friday and charge your laptop first.';
  it.each([
    ['a whole short text as it is', 'Short note.', 'Short note.'],
    [
      'a cut one without its half word, marked',
      text.slice(0, 100),
      'Before we start the call, please bring the printed report to the meeting on Friday and charge your…',
    ],
    // Characters, not UTF-16 units, as the core counts: 99 of them above the BMP is not cut.
    ['99 characters outside the BMP as they are', '😀'.repeat(99), '😀'.repeat(99)],
    ['a text without spaces whole, marked', '會議'.repeat(50), '會議'.repeat(50) + '…'],
  ])('shows %s', (_, preview, shown) => expect(listPreview(preview)).toBe(shown));
});

describe('formatRelativeTime', () => {
  const now = Date.parse('2026-03-10T12:00:00.000Z');
  const ago = (ms: number) => new Date(now - ms).toISOString();
  it.each([
    ['59 s ago', ago(59_000), 'Just now'],
    ['in the future', ago(-3_600_000), 'Just now'],
    ['61 s ago', ago(61_000), '1m ago'],
    ['23 h 59 min ago', ago((23 * 60 + 59) * 60_000), '23h ago'],
    ['6 d 23 h ago', ago((6 * 24 + 23) * 3_600_000), '6d ago'],
  ])('%s', (_name, timestamp, text) => expect(formatRelativeTime(timestamp, now)).toBe(text));

  it('gives the date alone from 7 days on', () => {
    const timestamp = ago(7 * 86_400_000);
    expect(formatRelativeTime(timestamp, now)).toBe(new Date(timestamp).toLocaleDateString());
  });
});

describe('mergeSegmentsByTime', () => {
  it('puts the first list first on equal start times and leaves the inputs alone', () => {
    const first = [{ startTime: 0, id: 'a' }, { startTime: 5, id: 'b' }];
    const second = [{ startTime: 5, id: 'c' }, { startTime: 7, id: 'd' }];
    expect(mergeSegmentsByTime(first, second).map((s) => s.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(first.map((s) => s.id)).toEqual(['a', 'b']);
  });

  it('interleaves and appends the rest of either list', () => {
    const merged = mergeSegmentsByTime([{ startTime: 1 }, { startTime: 9 }], [{ startTime: 0 }, { startTime: 4 }, { startTime: 20 }]);
    expect(merged.map((s) => s.startTime)).toEqual([0, 1, 4, 9, 20]);
    expect(mergeSegmentsByTime([], [{ startTime: 3 }])).toEqual([{ startTime: 3 }]);
  });
});

describe('splitSegmentsBySentence', () => {
  it.each<[string, TimedSegment[], TimedSegment[]]>([
    ['cuts a segment at a full-width stop, timing characters evenly', [seg(0, 5, '你好。再見')], [seg(0, 3, '你好。'), seg(3, 5, '再見')]],
    ['joins segments into one sentence without inserting anything', [seg(0, 1, 'Hello'), seg(1, 3, ' world.')], [seg(0, 3, 'Hello world.')]],
    ['drops a sentence of spaces only', [seg(0, 4, 'Hi.  ')], [seg(0, 3 * (4 / 5), 'Hi.')]],
    ['keeps a one-character segment its own times', [seg(2, 2.5, '好'), seg(2.5, 3, '。')], [seg(2, 3, '好。')]],
    ['takes the first character speaker of a sentence', [seg(0, 1, 'A', 'x'), seg(1, 2, 'b.', 'y')], [seg(0, 2, 'Ab.', 'x')]],
    ['ends a sentence at a stop inside a number', [seg(0, 3, '3.5')], [seg(0, 2, '3.'), seg(2, 3, '5')]],
  ])('%s', (_name, input, expected) => {
    const result = splitSegmentsBySentence(input);
    expect(result.map((s) => s.text)).toEqual(expected.map((s) => s.text));
    result.forEach((s, i) => {
      expect(s.startTime).toBeCloseTo(expected[i].startTime, 9);
      expect(s.endTime).toBeCloseTo(expected[i].endTime, 9);
      expect(s.speaker).toBe(expected[i].speaker);
    });
  });

  it('counts characters as code points, not UTF-16 units', () => {
    const result = splitSegmentsBySentence([seg(0, 2, '😀.')]);
    expect(result).toEqual([seg(0, 2, '😀.')]);
  });

  it('returns the input itself when no character results', () => {
    const input = [seg(0, 1, ''), seg(1, 2, '')];
    expect(splitSegmentsBySentence(input)).toBe(input);
    expect(splitSegmentsBySentence([])).toEqual([]);
  });
});
