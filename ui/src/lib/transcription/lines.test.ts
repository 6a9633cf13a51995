import { describe, expect, it } from 'vitest';
import { channelLines, createBlockCutter, displayText, meetingLines, speakerLines, transcriptBlocks } from './lines';

const names = { local_name: '我', remote_name: '對方' };

describe('cutting the live transcript as it grows', () => {
  it.each([
    ['english', 'One. Two? Three! Four. Five and six. Seven. Eight. Nine. Ten eleven. Twelve', 3],
    ['chinese', '你好。今天天氣很好？我們出去！走吧。明天見。好的', 1],
  ])('gives the same blocks as cutting the whole text (%s)', (language, text, step) => {
    const cutter = createBlockCutter();
    const points = Array.from(text);
    for (let end = 0; end <= points.length; end += step) {
      const shown = points.slice(0, end).join('');
      expect(cutter(shown, language), shown).toEqual(transcriptBlocks(displayText(shown, language), language === 'chinese'));
    }
  });

  it('cuts afresh when the text changed before its end', () => {
    const cutter = createBlockCutter();
    cutter('A. B. C. D. E. F. G. H. I.', 'english');
    expect(cutter('X. B. C. D. E.', 'english')).toEqual(['X. B. C. D.', 'E.']);
  });

  it('breaks Chinese after 。 and ？ only', () => {
    expect(displayText('你好。真的？是！\n\n好', 'chinese')).toBe('你好。\n真的？\n是！\n好');
  });
});

describe('meeting and speaker lines', () => {
  it('times each sentence by the segment it starts in, and sorts the two channels by time', () => {
    const local = [{ text: 'Hello there. How', start: 0, end: 2 }, { text: ' are you?', start: 4, end: 5 }];
    const remote = [{ text: 'Fine.', start: 3, end: 4 }];
    expect(channelLines(local, '我', 'local').map((l) => [l.text, l.time])).toEqual([['Hello there.', 0], [' How are you?', 0]]);
    expect(meetingLines(local, remote, names).map((l) => [l.speaker, l.text])).toEqual([
      ['我', 'Hello there.'], ['我', ' How are you?'], ['對方', 'Fine.'],
    ]);
  });

  it('groups consecutive segments of one speaker and names only the first sentence', () => {
    const segments = [
      { text: 'A one. A two.', start: 0, end: 1, speaker: 'local' },
      { text: ' A three', start: 1, end: 2, speaker: 'local' },
      { text: 'B one.', start: 2, end: 3, speaker: 'SPEAKER_1' },
    ];
    expect(speakerLines(segments, names).map((l) => [l.speaker, l.text.trim()])).toEqual([
      ['我', 'A one.'], [null, 'A two.'], [null, 'A three'], ['SPEAKER_1', 'B one.'],
    ]);
  });
});
