import { describe, expect, it } from 'vitest';
import { activeIndexAt, clampTime, cleanModelTokens, distributeRefinedText, nextRate, recordTextAfterEdit, segmentAtSeek, textOfSegments } from './detail';

const seg = (text: string, startTime = 0, speaker: string | null = null) => ({ startTime, endTime: startTime + 1, text, speaker });

describe('cleanModelTokens', () => {
  it.each([
    ['<think>plan</think>Hello<|im_end|>', 'Hello'],
    ['<think>a\nb</think>x<tool_call>{}</tool_call>y<tool_response>z</tool_response>', 'xy'],
    ['<asr_text>Hi<blank12> there<tts_pad>', 'Hi there'],
    ['left </think> over <think>', 'left  over '],
  ])('%j becomes %j', (input, output) => expect(cleanModelTokens(input)).toBe(output));
});

describe('distributeRefinedText', () => {
  it.each<[string, string, ReturnType<typeof seg>[], string[]]>([
    ['by each segment share', 'ABCDEF', [seg('ab'), seg('cdef', 1)], ['AB', 'CDEF']],
    ['halves rounded up, the last takes the rest', 'WXYZ', [seg('abc'), seg('d', 1)], ['WXY', 'Z']],
    ['the two-channel form, each over its channel', '{"local":"Hi","remote":"Yo"}', [seg('x', 0, 'local'), seg('y', 1, 'remote')], ['Hi', 'Yo']],
    ['the two-channel form over empty texts leaves them', '{"local":"Hi","remote":"Yo"}', [seg('', 0, 'local'), seg('', 1, 'remote')], ['', '']],
    ['a brace that is not the form is one text', '{not json', [seg('ab'), seg('cd', 1)], ['{not ', 'json']],
  ])('%s', (_name, text, segments, texts) => {
    expect(distributeRefinedText(text, segments).map((s) => s.text)).toEqual(texts);
  });

  // Each cut moves to the nearest word start within the segment's share.
  it.each<[string, string, string[], string[]]>([
    ['back to the start of the word it split', 'Good morning, everyone. The meeting starts at nine', ['abc', 'de'], ['Good morning, everyone. The ', 'meeting starts at nine']],
    ['ahead when the word start is nearer', 'ab cdefgh ij', ['xy', 'z'], ['ab cdefgh ', 'ij']],
    ['past the space it fell before', 'aaaa bbbb', ['abcd', 'efghi'], ['aaaa ', 'bbbb']],
    ['not further than the share', 'ab cdefghijklmnop', ['ab', 'cdefghijklmnopqrstuvwxyzabcdefghijklm'], ['a', 'b cdefghijklmnop']],
    ['never emptying a row', 'abcdefg hi', ['abcdef', 'x', 'yyy'], ['abcdef', 'g ', 'hi']],
    ['text without spaces keeps its cuts', '大家早上好会议九点开始', ['abc', 'de'], ['大家早上好会议', '九点开始']],
  ])('%s', (_name, text, segmentTexts, texts) => {
    const segments = segmentTexts.map((t, i) => seg(t, i));
    expect(distributeRefinedText(text, segments).map((s) => s.text)).toEqual(texts);
  });

  it('moves the cuts of each channel of the two-channel form', () => {
    const text = JSON.stringify({ local: 'Good morning, everyone. The meeting starts at nine', remote: 'Yo' });
    const out = distributeRefinedText(text, [seg('abc', 0, 'local'), seg('y', 1, 'remote'), seg('de', 2, 'local')]);
    expect(out.map((s) => s.text)).toEqual(['Good morning, everyone. The ', 'Yo', 'meeting starts at nine']);
  });

  it('keeps the time line of the two channels', () => {
    const out = distributeRefinedText('{"local":"AB","remote":"CD"}', [seg('x', 0, 'local'), seg('y', 1, 'remote'), seg('z', 2, 'local')]);
    expect(out.map((s) => [s.startTime, s.speaker])).toEqual([[0, 'local'], [1, 'remote'], [2, 'local']]);
  });

  it('gives nothing without text or segments, or when every segment is empty', () => {
    expect(distributeRefinedText('', [seg('a')])).toEqual([]);
    expect(distributeRefinedText('abc', [])).toEqual([]);
    expect(distributeRefinedText('abc', [seg('')])).toEqual([]);
  });
});

describe('player', () => {
  it('cycles the rate through 1.25, 1.5, 2, 0.5, 0.75 back to 1', () => {
    const visited: number[] = [];
    let rate = 1;
    for (let i = 0; i < 6; i++) visited.push((rate = nextRate(rate)));
    expect(visited).toEqual([1.25, 1.5, 2, 0.5, 0.75, 1]);
  });

  it.each([
    [4 - 10, 100, 0],
    [95 + 10, 100, 100],
    [50, 0, 0],
  ])('a seek to %s within %s lands at %s', (target, duration, landed) => expect(clampTime(target, duration)).toBe(landed));

  it.each([
    [[0, 10], 3, 0, 0],
    [[2, 10], 0, 0, -1],
    [[0, 10], 10, 1, 1],
    [[], 5, -1, -1],
  ])('segments starting %j at %s s: active %s, seek target %s', (starts, time, active, seekTarget) => {
    const segments = starts.map((startTime) => ({ startTime }));
    expect(activeIndexAt(segments, time)).toBe(active);
    expect(segmentAtSeek(segments, time)).toBe(seekTarget);
  });
});

describe('textOfSegments', () => {
  it.each<[string, string[], string]>([
    ['words get a blank where segments meet', ['Hello there.', 'Second one.'], 'Hello there. Second one.'],
    ['Han and its punctuation get none', ['你好。', '第二句', 'Done'], '你好。第二句Done'],
    ['a segment that brings its own blank keeps it alone', ['One', ' two', ''], 'One two'],
    ['kana and full-width forms get none', ['カタカナ', 'ok', '！', 'x'], 'カタカナok！x'],
  ])('%s', (_name, texts, joined) => {
    expect(textOfSegments(texts.map((text) => ({ text })))).toBe(joined);
  });
});

describe('recordTextAfterEdit', () => {
  const local = (text: string) => seg(text, 0, 'local');
  const remote = (text: string) => seg(text, 0, 'remote');
  it.each<[string, string, ReturnType<typeof seg>[], number, string, string]>([
    ['a record of one channel is its segments, the edit among them', 'Hello wrld. Second.', [seg('Hello wrld.'), seg('Second.')], 0, 'Hello world.', 'Hello world. Second.'],
    ['a meeting record is its local channel, the edit among them', 'Mine. Also mine.', [local('Mine.'), remote('Theirs.'), local('Also mine.')], 2, 'Mine too.', 'Mine. Mine too.'],
    ['an edit of the remote channel leaves the text as stored', 'Mine, as spoken.', [local('Mine.'), remote('Theirs.')], 1, 'Theirs, edited.', 'Mine, as spoken.'],
    ['named speakers of a file are all its text', 'A. B.', [seg('A.', 0, 'Speaker 1'), seg('B.', 1, 'Speaker 2')], 1, 'Bee.', 'A. Bee.'],
  ])('%s', (_name, fullText, segments, index, text, expected) => {
    expect(recordTextAfterEdit(fullText, segments, index, text)).toBe(expected);
  });
});
