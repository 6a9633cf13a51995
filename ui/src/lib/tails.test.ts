import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../testing/mockBridge';
import { historyStore } from './history/historyStore';
import { expectMeetingTails, handleTailComplete, meetingTailFailed, resetTailsForTests, type TailCompletePayload } from './tails';

let bridge: MockBridge;
const open = {
  id: 'r1', createdAt: '2026-03-01T09:30:00.000Z', audioPath: '/a.wav', audioCopied: true, durationSecs: 30, language: 'english',
  modelId: 'm', fullText: 'Before', isEdited: false, status: 'processing', source: 'recording', pins: [],
  segments: [{ id: 1, recordId: 'r1', idx: 0, startTime: 0, endTime: 4, text: 'Before', speaker: null, isEdited: false }],
};
const tail = (overrides: Partial<TailCompletePayload>): TailCompletePayload => ({
  recordId: 'r1', tailText: '', tailSegments: [], fullText: 'Before', status: 'completed', speaker: null, ...overrides,
});

// The core's side: a saved tail is stored with new row ids, and a full text completes the record.
let stored: Omit<typeof open, 'segments'> & { segments: { id: number; recordId: string; idx: number; startTime: number; endTime: number; text: string; speaker: string | null; isEdited: boolean }[] };
let nextId = 100;
function storeTail(args: Record<string, unknown>) {
  const tailSegments = args.segments as { start: number; end: number; text: string; speaker: string | null }[];
  const rows = tailSegments.map((segment, i) => ({
    id: nextId++, recordId: 'r1', idx: stored.segments.length + i, startTime: segment.start, endTime: segment.end,
    text: segment.text, speaker: segment.speaker, isEdited: false,
  }));
  const fullText = args.fullText as string | null;
  stored = { ...stored, segments: [...stored.segments, ...rows], ...(fullText === null ? {} : { fullText, status: 'completed' }) };
  return null;
}

beforeEach(async () => {
  stored = structuredClone(open);
  nextId = 100;
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  historyStore.reset();
  resetTailsForTests();
  bridge = installMockBridge({ get_history_record: () => stored, save_tail_segments: storeTail });
  await historyStore.getRecord('r1');
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('recording tails', () => {
  it('with no segments and no speaker marks the record and stores no segments', async () => {
    await handleTailComplete(tail({}));
    expect(bridge.callsOf('save_tail_segments')).toEqual([{ recordId: 'r1', fullText: 'Before', segments: [] }]);
    expect(get(historyStore).currentRecord?.status).toBe('completed');
  });

  it('with no segments from one channel of an unannounced record changes nothing', async () => {
    await handleTailComplete(tail({ speaker: 'remote' }));
    expect(bridge.callsOf('save_tail_segments')).toEqual([]);
    expect(get(historyStore).currentRecord?.status).toBe('processing');
  });

  it('appends the tail text without a leading space to an empty text', async () => {
    await handleTailComplete(tail({ fullText: '', tailText: 'Hello', tailSegments: [{ start: 30, end: 31, text: 'Hello' }] }));
    expect(bridge.callsOf('save_tail_segments')[0]).toEqual({
      recordId: 'r1', fullText: 'Hello', segments: [{ start: 30, end: 31, text: 'Hello', speaker: null }],
    });
    expect(get(historyStore).currentRecord?.fullText).toBe('Hello');
  });

  it('joins the texts with one space and stores the tail cut into sentences', async () => {
    await handleTailComplete(tail({ tailText: 'One. Two', tailSegments: [{ start: 30, end: 38, text: 'One. Two' }] }));
    const [saved] = bridge.callsOf('save_tail_segments');
    expect(saved.fullText).toBe('Before One. Two');
    expect((saved.segments as { text: string }[]).map((s) => s.text)).toEqual(['One.', 'Two']);
  });

  it.each([
    ['spaced words get one blank', 'Before', 'Then after.', 'Before Then after.'],
    ['a text that ends in a blank keeps it alone', 'Before ', 'after', 'Before after'],
    ['Chinese is joined as it is written', '今天开会。', '然后讨论', '今天开会。然后讨论'],
    ['mixed: Han on one side takes no blank', 'Notes 今天', 'Good', 'Notes 今天Good'],
  ])('joins the tail to the text as the core joins transcript pieces: %s', async (_name, fullText, tailText, joined) => {
    await handleTailComplete(tail({ fullText, tailText, tailSegments: [{ start: 30, end: 31, text: tailText }] }));
    expect(bridge.callsOf('save_tail_segments')[0].fullText).toBe(joined);
  });

  it('reads the open record again once a tail is merged, so every segment has its stored id', async () => {
    await handleTailComplete(tail({ tailText: 'One. Two', tailSegments: [{ start: 30, end: 38, text: 'One. Two' }] }));
    expect(bridge.callsOf('get_history_record')).toHaveLength(2);
    expect(get(historyStore).currentRecord?.segments.map((s) => [s.id, s.text])).toEqual([[1, 'Before'], [100, 'One.'], [101, 'Two']]);
  });

  it('leaves the record as it was when the save fails', async () => {
    bridge.handle('save_tail_segments', () => { throw new Error('Failed to save tail: disk I/O error'); });
    await handleTailComplete(tail({ tailText: 'More', tailSegments: [{ start: 30, end: 31, text: 'More' }] }));
    const record = get(historyStore).currentRecord!;
    expect(record.status).toBe('processing');
    expect(record.segments).toHaveLength(1);
  });
});

describe('the tails of a meeting recording', () => {
  it('keep the record processing until the last channel ends, which stores its text again', async () => {
    expectMeetingTails('r1', ['local', 'remote'], 'Before');
    await handleTailComplete(tail({ speaker: 'remote', fullText: '', tailText: 'Yo.', tailSegments: [{ start: 30, end: 31, text: 'Yo.', speaker: 'remote' }] }));
    expect(bridge.callsOf('save_tail_segments')[0].fullText).toBeNull();
    expect(get(historyStore).currentRecord?.status).toBe('processing');
    expect(get(historyStore).currentRecord?.fullText).toBe('Before');

    await handleTailComplete(tail({ speaker: 'local', tailSegments: [] }));
    expect(bridge.callsOf('save_tail_segments')[1]).toEqual({ recordId: 'r1', fullText: 'Before', segments: [] });
    expect(get(historyStore).currentRecord?.status).toBe('completed');
  });

  it('complete when the last tail call fails and no report will come', async () => {
    expectMeetingTails('r1', ['local', 'remote'], 'Before');
    await handleTailComplete(tail({ speaker: 'local', tailText: 'Hi.', tailSegments: [{ start: 30, end: 31, text: 'Hi.', speaker: 'local' }] }));
    await meetingTailFailed('r1', 'remote');
    expect(bridge.callsOf('save_tail_segments').map((c) => c.fullText)).toEqual([null, 'Before']);
    expect(get(historyStore).currentRecord?.status).toBe('completed');
  });
});
