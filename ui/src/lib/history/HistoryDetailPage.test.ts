import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { render, type Mounted } from '../../testing/dom';
import { navigationState } from '../navigation';
import { handleTailComplete, resetTailsForTests } from '../tails';
import HistoryDetailPage from './HistoryDetailPage.svelte';
import { historyStore } from './historyStore';
import { resetRefinesForTests } from './refine';

let bridge: MockBridge;
let page: Mounted | undefined;

const segment = (id: number, idx: number, text: string) => ({
  id, recordId: 'r1', idx, startTime: idx * 5, endTime: idx * 5 + 5, text, speaker: null as string | null, isEdited: false,
});
const recordOf = (segments: ReturnType<typeof segment>[], status = 'completed') => ({
  id: 'r1', createdAt: '2026-03-01T09:30:00.000Z', audioPath: '/a.mp3', audioCopied: false, durationSecs: segments.length * 5,
  language: 'english', modelId: 'm', fullText: segments.map((s) => s.text).join(' '), isEdited: false, status,
  source: 'recording', pins: [], segments,
});
let stored: ReturnType<typeof recordOf> & { refinedText?: string; refinedOutdated?: boolean };

async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
}

async function open(record: typeof stored) {
  stored = record;
  navigationState.set({ view: 'history-detail', historyRecordId: 'r1', mainTab: 'transcribe' });
  page = render(HistoryDetailPage);
  await settle();
}

const button = (name: string) =>
  [...page!.target.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name)!;
const items = () => [...page!.target.querySelectorAll<HTMLElement>('.transcript .item')];
const box = () => page!.query<HTMLTextAreaElement>('textarea.edit');

async function edit(row: HTMLElement, text: string) {
  [...row.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Edit')!.click();
  await settle();
  box()!.value = text;
  box()!.dispatchEvent(new Event('input'));
  box()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  await settle();
}

beforeEach(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  await resetRefinesForTests();
  historyStore.reset();
  resetTailsForTests();
  bridge = installMockBridge({
    get_history_record: () => stored,
    // As the store does: the segment and the record's text replaced, a refined text now tells of the old one.
    update_segment_text: ({ segmentId, text, recordText }) => {
      const found = stored.segments.find((s) => s.id === segmentId);
      if (!found) throw new Error(`Segment ${segmentId} not found`);
      stored = { ...stored, segments: stored.segments.map((s) => (s === found ? { ...s, text: text as string, isEdited: true } : s)) };
      if (typeof recordText === 'string') {
        stored = { ...stored, fullText: recordText, isEdited: true, refinedOutdated: stored.refinedText !== undefined };
      }
      return null;
    },
    process_record: () => null,
    list_history_records: () => [],
    get_history_count: () => 0,
    save_tail_segments: ({ segments }) => {
      const tail = segments as { start: number; end: number; text: string }[];
      stored = { ...stored, status: 'completed', segments: [...stored.segments, ...tail.map((s, i) => ({ ...segment(500 + i, stored.segments.length + i, s.text), startTime: s.start, endTime: s.end }))] };
      return null;
    },
  });
});

afterEach(() => {
  page?.destroy();
  page = undefined;
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('the record page', () => {
  it('draws only the rows in view of a long record, and the others as the user scrolls to them', async () => {
    await open(recordOf(Array.from({ length: 600 }, (_, i) => segment(i + 1, i, `Sentence ${i}.`))));
    const first = items();
    expect(first.length).toBeGreaterThan(0);
    expect(first.length).toBeLessThan(100);
    expect(first[0].textContent).toContain('Sentence 0.');

    const area = page!.query<HTMLElement>('.transcript')!;
    area.scrollTop = 44 * 450;
    area.dispatchEvent(new Event('scroll'));
    await settle();
    const later = items().map((item) => Number(item.dataset.index));
    expect(later).toContain(450);
    expect(later.length).toBeLessThan(100);
    // The first test of the file also compiles the page: on a busy machine that takes a while.
  }, 30_000);

  it('keeps a failed edit open with its text and reason across a look at the refined view', async () => {
    await open({ ...recordOf([segment(1, 0, 'Hello wrld.'), segment(2, 1, 'Second.')]), refinedText: 'Hello world. Second.' });
    bridge.handle('update_segment_text', () => {
      throw new Error('Failed to update segment: database is locked');
    });
    button('Show Original').click();
    await settle();
    await edit(items()[0], 'Hello world, typed.');
    button('Show Refined').click();
    await settle();
    expect(box()).toBeNull();
    button('Show Original').click();
    await settle();
    expect(box()?.value).toBe('Hello world, typed.');
    expect(page!.query('.edit-error')?.textContent).toBe('Failed to update segment: database is locked');
  });

  it('keeps a failed edit in its box with the reason, and stores it when saved again', async () => {
    await open(recordOf([segment(1, 0, 'Hello wrld.'), segment(2, 1, 'Second.')]));
    bridge.handle('update_segment_text', () => {
      throw new Error('Failed to update segment: database is locked');
    });
    await edit(items()[0], 'Hello world.');
    expect(box()?.value).toBe('Hello world.');
    expect(page!.query('.edit-error')?.textContent).toBe('Failed to update segment: database is locked');

    bridge.handle('update_segment_text', () => null);
    box()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(box()).toBeNull();
    expect(bridge.callsOf('update_segment_text').at(-1)).toEqual({ segmentId: 1, text: 'Hello world.', recordText: 'Hello world. Second.' });
  });

  it('stores an edit of a segment that came with a tail under its stored id', async () => {
    await open(recordOf([segment(1, 0, 'Before.')], 'processing'));
    await handleTailComplete({
      recordId: 'r1', tailText: 'The tail. Its end.', tailSegments: [{ start: 30, end: 34, text: 'The tail. Its end.' }],
      fullText: 'Before.', status: 'completed', speaker: null,
    });
    await settle();
    const tailRow = items().find((item) => item.textContent?.includes('The tail.'))!;
    await edit(tailRow, 'The tail, edited.');
    expect(bridge.callsOf('update_segment_text')).toEqual([{ segmentId: 500, text: 'The tail, edited.', recordText: 'Before. The tail, edited. Its end.' }]);
    expect(items().map((item) => item.querySelector('.text')?.textContent)).toEqual(['Before.', 'The tail, edited.', 'Its end.']);
  });

  it('edits one merged tail row at a time even before the record is read again', async () => {
    await open(recordOf([segment(1, 0, 'Before.')], 'processing'));
    // The read after the merge fails: the tail's rows keep no stored id for now.
    bridge.handle('get_history_record', () => {
      bridge.handle('get_history_record', () => stored);
      throw new Error('Failed to get record: database is locked');
    });
    await handleTailComplete({
      recordId: 'r1', tailText: 'The tail. Its end.', tailSegments: [{ start: 30, end: 34, text: 'The tail. Its end.' }],
      fullText: 'Before.', status: 'completed', speaker: null,
    });
    await settle();
    const tailRow = items().find((item) => item.textContent?.includes('Its end.'))!;
    [...tailRow.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Edit')!.click();
    await settle();
    expect(page!.target.querySelectorAll('textarea.edit')).toHaveLength(1);
    box()!.value = 'Its very end.';
    box()!.dispatchEvent(new Event('input'));
    box()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(bridge.callsOf('update_segment_text')).toEqual([{ segmentId: 501, text: 'Its very end.', recordText: 'Before. The tail. Its very end.' }]);
  });

  it("labels the time line with the record's length until the audio tells its own", async () => {
    await open(recordOf([1, 2, 3, 4].map((n) => segment(n, n - 1, `Part ${n}.`))));
    const labels = () => [...page!.target.querySelectorAll('.labels span')].map((label) => label.textContent);
    expect(page!.query('.clock')?.textContent).toBe('0:00 / 0:20');
    expect(labels()).toEqual(['00:00', '0:05', '0:10', '0:15', '0:20']);

    const audio = page!.query<HTMLAudioElement>('audio')!;
    Object.defineProperty(audio, 'duration', { value: 40, configurable: true });
    audio.dispatchEvent(new Event('loadedmetadata'));
    await settle();
    expect(page!.query('.clock')?.textContent).toBe('0:00 / 0:40');
    expect(labels()).toEqual(['00:00', '0:10', '0:20', '0:30', '0:40']);
  });

  it('moves the player to a row chosen in either view, the transcript counting the row it is at', async () => {
    await open({ ...recordOf([1, 2, 3, 4].map((n) => segment(n, n - 1, `Part ${n}.`))), refinedText: 'One. Two. Three. Four.' });
    const audio = page!.query<HTMLAudioElement>('audio')!;
    Object.defineProperty(audio, 'duration', { value: 20, configurable: true });
    audio.dispatchEvent(new Event('loadedmetadata'));
    await settle();
    items()[2].click();
    await settle();
    expect(page!.query('.clock')?.textContent).toBe('0:10 / 0:20');
    button('Show Original').click();
    await settle();
    expect(page!.query('.item.active .text')?.textContent).toBe('Part 3.');
    items()[1].querySelector<HTMLButtonElement>('.time')!.click();
    await settle();
    expect(page!.query('.clock')?.textContent).toBe('0:05 / 0:20');
    expect([...page!.target.querySelectorAll('.content-head .badge')].map((b) => b.textContent)).toContain('2 / 4');
  });

  it('follows the playing row down a long list, but leaves the list alone while paused', async () => {
    await open(recordOf(Array.from({ length: 600 }, (_, i) => segment(i + 1, i, `Sentence ${i}.`))));
    const area = page!.query<HTMLElement>('.transcript')!;
    area.scrollTo = ((options: ScrollToOptions) => {
      area.scrollTop = options.top ?? 0;
      area.dispatchEvent(new Event('scroll'));
    }) as typeof area.scrollTo;
    const audio = page!.query<HTMLAudioElement>('audio')!;
    const playAt = async (time: number) => {
      audio.currentTime = time;
      audio.dispatchEvent(new Event('timeupdate'));
      await settle();
    };
    await playAt(5 * 200);
    expect(items().map((item) => Number(item.dataset.index))).not.toContain(200);
    audio.dispatchEvent(new Event('play'));
    await playAt(5 * 300);
    expect(items().map((item) => Number(item.dataset.index))).toContain(300);
  });

  it.each([
    { speakers: [null, null], badge: null },
    { speakers: ['Speaker 0', 'Speaker 0', null], badge: '1 speaker' },
    { speakers: ['local', 'remote', 'local', 'remote'], badge: '2 speakers' },
    { speakers: ['Speaker 1', 'local', 'remote', 'Speaker 2', 'Speaker 1'], badge: '4 speakers' },
  ])('counts the distinct speakers its segments name: $badge', async ({ speakers, badge }) => {
    await open(recordOf(speakers.map((speaker, i) => ({ ...segment(i + 1, i, `Line ${i}.`), speaker }))));
    const badges = [...page!.target.querySelectorAll('.content-head .badge')].map((b) => b.textContent?.trim());
    expect(badges.filter((text) => text?.includes('speaker'))).toEqual(badge ? [badge] : []);
  });

  it.each([
    ['its stored points as bars', [0.2, 1, 0.5], 3, false],
    ['that it has none, not bars that read as silence', undefined, 0, true],
  ])('draws a waveform of %s', async (_, waveform, bars, said) => {
    await open({ ...recordOf([segment(1, 0, 'Hello.')]), ...(waveform ? { waveform } : {}) });
    expect(page!.target.querySelectorAll('.waveform .bars.rest rect')).toHaveLength(bars);
    expect(page!.text().includes('No waveform for this audio')).toBe(said);
  });

  it('gives the header the length the player counts, rounded the same way', async () => {
    await open({ ...recordOf([segment(1, 0, 'Hello.')]), durationSecs: 48.02 });
    const audio = page!.query<HTMLAudioElement>('audio')!;
    Object.defineProperty(audio, 'duration', { value: 47.98, configurable: true });
    audio.dispatchEvent(new Event('loadedmetadata'));
    await settle();
    expect(page!.query('.clock')?.textContent).toBe('0:00 / 0:47');
    expect(page!.query('.meta')?.textContent).toMatch(/· 0:47 duration$/);
  });

  it('shows why a record could not be read, in the core words', async () => {
    bridge.handle('get_history_record', () => {
      throw new Error('Failed to get record: database disk image is malformed');
    });
    await open(recordOf([segment(1, 0, 'Hello.')]));
    expect(page!.query('[role="alert"]')?.textContent).toBe('Failed to get record: database disk image is malformed');
    expect(items()).toHaveLength(0);
  });

  it("brings the record's text up to date after an edit, and marks a refined text made before it until it is refined again", async () => {
    await open({ ...recordOf([segment(1, 0, 'Hello wrld.'), segment(2, 1, 'Second one.')]), refinedText: 'Hello world. Second one.' });
    const notice = () => page!.query('.refine-notice')?.textContent?.replace(/\s+/g, ' ').trim() ?? null;
    expect(notice()).toBeNull();
    button('Show Original').click();
    await settle();
    await edit(items()[0], 'Hello there.');
    expect(bridge.callsOf('update_segment_text')).toEqual([{ segmentId: 1, text: 'Hello there.', recordText: 'Hello there. Second one.' }]);
    expect(bridge.callsOf('update_history_text')).toEqual([]);
    button('Show Refined').click();
    await settle();
    expect(notice()).toBe('Refined before the last edit Refine again');

    // Opened again, the stored mark still says so.
    page!.destroy();
    await open(stored);
    expect(notice()).toBe('Refined before the last edit Refine again');
    button('Refine again').click();
    await settle();
    expect(bridge.callsOf('process_record')).toEqual([{ recordId: 'r1', mode: 'refine' }]);
    bridge.emit('process-update', { recordId: 'r1', mode: 'refine', token: '', done: true, fullText: 'Hello there. Second one.', error: null });
    await settle();
    expect(notice()).toBeNull();
  });

  it('keeps an edit in its box with the reason when the record text cannot follow it, the segment as stored', async () => {
    await open(recordOf([segment(1, 0, 'Hello wrld.')]));
    bridge.handle('update_segment_text', () => {
      throw new Error('Failed to update record: database is locked');
    });
    await edit(items()[0], 'Hello world.');
    expect(box()?.value).toBe('Hello world.');
    expect(page!.query('.edit-error')?.textContent).toBe('Failed to update record: database is locked');
    expect(bridge.callsOf('update_history_text')).toEqual([]);
    box()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    await settle();
    expect(items()[0].querySelector('.text')?.textContent).toBe('Hello wrld.');
  });

  it("keeps a meeting record's text its local channel's through edits of either channel", async () => {
    const meeting = [
      { ...segment(1, 0, 'Hello wrld.'), speaker: 'local' },
      { ...segment(2, 1, 'Hi from afar.'), speaker: 'remote' },
      { ...segment(3, 2, 'Bye.'), speaker: 'local' },
    ];
    await open({ ...recordOf(meeting), fullText: 'Hello wrld. Bye.' });
    await edit(items()[0], 'Hello world.');
    await edit(items()[1], 'Hi from far away.');
    expect(bridge.callsOf('update_segment_text')).toEqual([
      { segmentId: 1, text: 'Hello world.', recordText: 'Hello world. Bye.' },
      { segmentId: 2, text: 'Hi from far away.', recordText: 'Hello world. Bye.' },
    ]);
    expect(stored.fullText).toBe('Hello world. Bye.');
  });

  it("says why a refine gave nothing, in the core's words, with Retry until one succeeds", async () => {
    await open(recordOf([segment(1, 0, 'Hello.')]));
    const alert = () => page!.query('.refine-notice[role="alert"]');
    bridge.emit('process-update', { recordId: 'r1', mode: 'refine', token: '', done: true, fullText: null,
                                    error: 'Process failed (501): no inference backend' });
    await settle();
    expect(alert()?.querySelector('p')?.textContent).toBe('Process failed (501): no inference backend');

    // The command itself refusing is told the same way.
    bridge.handle('process_record', () => {
      throw new Error('No LLM model downloaded. Please download a language model from Settings.');
    });
    button('Retry').click();
    await settle();
    expect(alert()?.querySelector('p')?.textContent).toBe('No LLM model downloaded. Please download a language model from Settings.');

    bridge.handle('process_record', () => null);
    button('Retry').click();
    await settle();
    expect(button('Retry').disabled).toBe(true);
    bridge.emit('process-update', { recordId: 'r1', mode: 'refine', token: 'Hello', done: false, fullText: null, error: null });
    bridge.emit('process-update', { recordId: 'r1', mode: 'refine', token: '', done: true, fullText: 'Hello!', error: null });
    await settle();
    expect(alert()).toBeNull();
    expect(page!.query('#content-title')?.textContent).toBe('REFINED TRANSCRIPT');
  });

  it('says why a record has no transcript from the stored record itself, as after a restart', async () => {
    const failure = 'HTTP 501 Not Implemented: no inference backend on this platform';
    await open({ ...recordOf([]), transcriptionError: failure } as ReturnType<typeof recordOf>);
    expect(page!.query('.transcription-failure')?.textContent).toBe(`Not transcribed: ${failure}`);
  });
});
