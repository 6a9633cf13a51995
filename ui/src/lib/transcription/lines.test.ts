import { describe, expect, it } from 'vitest';
import type { LiveSegment, LiveText } from '../stores/streaming';
import {
  channelLines,
  createChunkedCutter,
  createChunker,
  createMeetingLiner,
  createSpeakerLiner,
  displayText,
  meetingLines,
  speakerLines,
  transcriptBlocks,
  type LinesUpdate,
  type TranscriptLine,
} from './lines';

const names = { local_name: '我', remote_name: '對方' };

describe('cutting the live transcript as it grows', () => {
  // The chunked cutter's blocks, all in a row.
  const flatCutter = () => {
    const cutter = createChunkedCutter();
    return (text: string | LiveText, language: string) => {
      const { settled, open } = cutter(text, language);
      return [...settled.flat(), ...open];
    };
  };
  it.each([
    ['english', 'One. Two? Three! Four. Five and six. Seven. Eight. Nine. Ten eleven. Twelve', 3],
    ['chinese', '你好。今天天氣很好？我們出去！走吧。明天見。好的', 1],
    ['english', Array.from({ length: 400 }, (_, i) => `word${i % 7}`).join(' '), 11],
    ['chinese', '沒有標點的話'.repeat(250), 13],
  ])('gives the same blocks as cutting the whole text (%s, %#)', (language, text, step) => {
    const cutter = flatCutter();
    const points = Array.from(text);
    for (let end = 0; end <= points.length; end += step) {
      const shown = points.slice(0, end).join('');
      expect(cutter(shown, language), shown).toEqual(transcriptBlocks(displayText(shown, language), language === 'chinese'));
    }
  });

  it('cuts afresh when the text changed before its end', () => {
    const cutter = flatCutter();
    cutter('A. B. C. D. E. F. G. H. I.', 'english');
    expect(cutter('X. B. C. D. E.', 'english')).toEqual(['X. B. C. D.', 'E.']);
  });

  // A live text whose whole may not be read: only `from` gives its characters.
  const unread = (text: string, serial: number, unchanged: number): LiveText => ({
    get text(): string {
      throw new Error('the whole text was read');
    },
    serial,
    unchanged,
    from: (start) => text.slice(start),
  });
  const read = (text: string, serial: number, unchanged: number): LiveText => ({ text, serial, unchanged, from: (start) => text.slice(start) });
  const whole = (text: string) => transcriptBlocks(displayText(text, 'english'), false);

  it('reads a live text that follows the last one only from where it changed', () => {
    const cutter = flatCutter();
    const first = 'A. B. C. D. E. F. G. H. I. J';
    const next = 'A. B. C. D. E. F. G. H. I. K and more.';
    expect(cutter(read(first, 1, 0), 'english')).toEqual(whole(first));
    expect(cutter(unread(next, 2, first.length - 1), 'english')).toEqual(whole(next));
  });

  it.each([
    ['a change inside what was cut', 'X. B. C. D. E. F. G. H. I. K.', 2, 0],
    ['a text that skipped an update', 'X. B. C. D. E. F. G. H. I. K.', 3, 20],
    ['a count that falls short of what was cut', 'A. B. C. D. E. F. G. H. I. K.', 2, 3],
  ])('compares the text whole after %s', (_, next, serial, unchanged) => {
    const cutter = flatCutter();
    cutter(read('A. B. C. D. E. F. G. H. I. J', 1, 0), 'english');
    expect(cutter(read(next, serial, unchanged), 'english')).toEqual(whole(next));
  });

  // A file's transcript, window by window: the window after it redoes its last words and adds more.
  const english = Array.from({ length: 300 }, (_, i) => `${i ? ' ' : ''}Sentence ${i} of the file.`).join('');
  const chinese = Array.from({ length: 300 }, (_, i) => `第${i}句話。`).join('');
  const unpunctuated = Array.from({ length: 8000 }, (_, i) => `word${i % 13}`).join(' ');
  const unbroken = '沒有標點也沒有空白的一段話'.repeat(3000);
  it.each([
    ['appended text', 'english', english, `${english} More words. And more`, true],
    ['a changed tail', 'english', english, `${english.slice(0, -20)} redone words. Then new ones`, true],
    ['a text that came whole', 'english', english, `${english.slice(0, -20)} redone.`, false],
    ['Chinese without blanks', 'chinese', chinese, `${chinese.slice(0, -6)}改過的話。新的`, true],
    ['text without sentence ends', 'english', unpunctuated, `${unpunctuated.slice(0, -20)} redone words and new ones`, true],
    ['Chinese without sentence ends or blanks', 'chinese', unbroken, `${unbroken.slice(0, -6)}改過的話新的`, true],
  ])('in chunks, %s gives the blocks of a full recut', (_, language, before, after, kept) => {
    const cutter = createChunkedCutter();
    const first = cutter(read(before, 1, 0), language);
    let unchanged = 0;
    while (before[unchanged] === after[unchanged]) unchanged++;
    const next = cutter(kept ? unread(after, 2, unchanged) : read(after, 2, 0), language);
    expect([...next.settled.flat(), ...next.open]).toEqual(transcriptBlocks(displayText(after, language), language === 'chinese'));
    expect(next.settled.length).toBeGreaterThan(1);
    // The chunks before the change are those very arrays: a view keyed on them leaves them alone.
    if (kept) first.settled.forEach((chunk, i) => expect(next.settled[i]).toBe(chunk));
  });

  it.each([
    ['english', 'words', Array.from({ length: 3000 }, (_, i) => `w${i % 10}`).join(' '), ' '],
    ['english', 'one long word', 'x'.repeat(5000), ''],
    ['chinese', 'characters', '沒有標點的話'.repeat(1000), ''],
  ])('cuts %s %s without sentence ends by length, losing nothing', (language, _, text, joiner) => {
    const blocks = transcriptBlocks(displayText(text, language), language === 'chinese');
    expect(blocks.length).toBeGreaterThan(1);
    for (const block of blocks) expect(Array.from(block).length).toBeLessThanOrEqual(600);
    expect(blocks.join(joiner)).toBe(text);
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

describe('lines of a transcript that grows', () => {
  const seg = (text: string, start: number, speaker: string | null = null): LiveSegment => ({ text, start, end: start + 1, speaker });
  // The core sends the whole list each time: it grows, its last segment is redone, an earlier
  // label changes, and a segment goes away again.
  const speakerSteps: LiveSegment[][] = [
    [seg('Hello there. How', 0, 'Speaker 1')],
    [seg('Hello there. How are you?', 0, 'Speaker 1')],
    [seg('Hello there. How are you?', 0, 'Speaker 1'), seg('Fine. Thanks', 2, 'Speaker 2')],
    [seg('Hello there. How are you?', 0, 'Speaker 1'), seg('Fine. Thanks', 2, 'Speaker 2'), seg(' a lot.', 3, 'Speaker 2')],
    [seg('Hello there. How are you?', 0, 'Speaker 2'), seg('Fine. Thanks', 2, 'Speaker 2'), seg(' a lot.', 3, 'Speaker 2')],
    [seg('Hello there. How are you?', 0, 'Speaker 2'), seg('Fine. Thanks', 2, 'Speaker 2')],
    [seg('Hello there. How are you?', 0, 'Speaker 2'), seg('', 2, 'Speaker 2'), seg('  ', 3, 'local'), seg('我 too.', 4, 'local')],
  ];
  const local = [[seg('One. Tw', 0)], [seg('One. Two.', 0)], [seg('One. Two.', 0), seg(' Three', 6)], [seg('One. Two.', 0), seg(' Three', 6), seg(' four.', 9)]];
  const remote = [[], [seg('Ready?', 1)], [seg('Ready? Yes', 1)], [seg('Ready? Yes.', 1), seg(' Go.', 7)]];

  // A meeting of two channels in turns, each update redoing the last segment of one channel; now
  // and then an earlier segment is redone too, and for a while a segment comes out of time order.
  const longMeeting: [LiveSegment[], LiveSegment[]][] = [];
  {
    const mine: LiveSegment[] = [];
    const theirs: LiveSegment[] = [];
    for (let step = 0; step < 60; step++) {
      const channel = step % 5 < 3 ? mine : theirs;
      const time = step * 2;
      if (step % 4 === 0 || channel.length === 0) channel.push(seg(`Words ${step}. And`, time));
      else channel[channel.length - 1] = seg(channel[channel.length - 1].text + ` more ${step}.`, channel[channel.length - 1].start);
      if (step % 11 === 10 && channel.length > 3) channel[channel.length - 3] = seg(`Redone ${step}.`, channel[channel.length - 3].start);
      if (step === 30) channel.push(seg(' Early.', 1));
      if (step === 34) channel.pop();
      longMeeting.push([[...mine], [...theirs]]);
    }
  }

  // Hundreds of segments, one a word, changed now near their end, now far back (before, at and
  // after the places whose fold state is kept), now cut short.
  const longSpeakers: LiveSegment[][] = [];
  {
    const words = Array.from({ length: 400 }, (_, i) => seg(` w${i}${i % 9 === 8 ? '.' : ''}`, i, i % 50 < 30 ? 'local' : 'remote'));
    const changed = (at: number, text: string) => words.splice(at, 1, seg(text, words[at].start, words[at].speaker));
    for (const [at, text] of [[398, ' end.'], [5, ' five.'], [62, ' x'], [63, ' y.'], [64, ' z'], [200, ' mid.'], [330, ' late'], [399, ' last.']] as const) {
      changed(at, text);
      longSpeakers.push([...words]);
    }
    longSpeakers.push(words.slice(0, 99), words.slice(0, 101), [...words]);
  }

  it.each([
    ['a long speaker list', longSpeakers.map((step) => [step, []]), (l: LiveSegment[]) => speakerLines(l, names), () => {
      const liner = createSpeakerLiner(names);
      return (l: LiveSegment[]) => liner(l);
    }, true],
    ['a long meeting channel', longSpeakers.map((step) => [step, []]), (l: LiveSegment[], r: LiveSegment[]) => meetingLines(l, r, names), () => createMeetingLiner(names), true],
    ['speaker lines', speakerSteps.map((step) => [step, []]), (l: LiveSegment[]) => speakerLines(l, names), () => {
      const liner = createSpeakerLiner(names);
      return (l: LiveSegment[]) => liner(l);
    }, true],
    ['meeting lines', local.map((step, i) => [step, remote[i]]), (l: LiveSegment[], r: LiveSegment[]) => meetingLines(l, r, names), () => createMeetingLiner(names), true],
    // Sorted anew, lines change places: an equal line at the same place may be another one.
    ['a long meeting', longMeeting, (l: LiveSegment[], r: LiveSegment[]) => meetingLines(l, r, names), () => createMeetingLiner(names), false],
  ] as const)('%s: each update gives the lines of the whole list, and keeps the lines it had', (_, steps, whole, make, inPlace) => {
    const liner = make() as (l: LiveSegment[], r: LiveSegment[]) => LinesUpdate;
    let before: TranscriptLine[] = [];
    for (const [l, r] of steps) {
      const update = liner(l as LiveSegment[], r as LiveSegment[]);
      const lines = [...update.all];
      expect(lines).toEqual(whole(l as LiveSegment[], r as LiveSegment[]));
      // Before `from` the lines are the very ones of the update before.
      for (let i = 0; i < update.from; i++) expect(lines[i]).toBe(before[i]);
      lines.forEach((line, i) => {
        if (inPlace && before[i] && JSON.stringify(before[i]) === JSON.stringify(line)) expect(line, line.text).toBe(before[i]);
      });
      before = lines;
    }
  });

  it('walks only the segments after those the bridge says are the very ones of the last update', () => {
    const liner = createSpeakerLiner(names);
    const first = Array.from({ length: 50 }, (_, i) => seg(`Sentence ${i}.`, i, 'Speaker 1'));
    liner(first);
    const next = [...first.slice(0, 49), seg('Sentence 49 redone.', 49, 'Speaker 1')];
    const watched = new Proxy(next, {
      get: (target, key) => {
        if (typeof key === 'string' && /^\d+$/.test(key) && Number(key) < 49) throw new Error(`segment ${key} was read`);
        return Reflect.get(target, key);
      },
    });
    window.__corvel__ = { unchangedItems: (list: unknown, before: unknown) => (list === watched && before === first ? 49 : 0) } as unknown as CorvelShell;
    try {
      expect([...liner(watched).all]).toEqual(speakerLines(next, names));
    } finally {
      delete window.__corvel__;
    }
  });

  it('a full chunk stays the same array until one of its items changes', () => {
    const chunk = createChunker<string>();
    const items = Array.from({ length: 70 }, (_, i) => `b${i}`);
    const first = chunk(items);
    expect(first.settled.map((c) => c.length)).toEqual([32, 32]);
    expect(first.open).toEqual(items.slice(64));
    const grown = chunk([...items, 'b70']);
    expect(grown.settled[0]).toBe(first.settled[0]);
    expect(grown.settled[1]).toBe(first.settled[1]);
    const edited = chunk(items.map((item, i) => (i === 40 ? 'changed' : item)));
    expect(edited.settled[0]).toBe(first.settled[0]);
    expect(edited.settled[1]).not.toBe(first.settled[1]);
    expect(edited.settled[1][8]).toBe('changed');
    // Items said to be as before are not read again: their chunks stay as they were.
    const unread = new Proxy([...items, 'b70'], {
      get: (target, key) => {
        if (typeof key === 'string' && /^\d+$/.test(key) && Number(key) < 64) throw new Error(`item ${key} was read`);
        return Reflect.get(target, key);
      },
    });
    const told = chunk(unread, 64);
    expect(told.settled[0]).toBe(edited.settled[0]);
    expect(told.settled[1]).toBe(edited.settled[1]);
    expect(told.open).toEqual(['b64', 'b65', 'b66', 'b67', 'b68', 'b69', 'b70']);
    // Two chunks' worth: the second stays open, as the last item is where the text grows.
    const even = chunk(items.slice(0, 64));
    expect([even.settled.length, even.open.length]).toEqual([1, 32]);
  });
});
