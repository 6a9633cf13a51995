import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { findButton, press, type } from '../../testing/dom';
import SegmentList from './SegmentList.svelte';
import type { HistoryRecordFull, HistorySegment } from './types';

let bridge: MockBridge;
let list: ReturnType<typeof mount> | undefined;

const segment = (id: number, idx: number, text: string, isEdited = false): HistorySegment => ({
  id, recordId: 'r1', idx, startTime: idx * 5, endTime: idx * 5 + 5, text, speaker: null, isEdited,
});
const recordOf = (segments: HistorySegment[]): HistoryRecordFull => ({
  id: 'r1', createdAt: '2026-03-01T09:30:00.000Z', audioPath: '/a.mp3', audioCopied: false, durationSecs: segments.length * 5,
  language: 'english', modelId: 'm', fullText: segments.map((s) => s.text).join(' '), isEdited: false, status: 'completed',
  source: 'recording', segments, pins: [],
});

async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
}

// The list in a scrolling area of its own, as the page draws it; `editable` hands it the record.
function open(segments: HistorySegment[], editable = true) {
  const area = document.createElement('div');
  document.body.append(area);
  const onseek = vi.fn();
  const onsaved = vi.fn();
  const editing = editable ? { record: recordOf(segments), onsaved } : undefined;
  list = mount(SegmentList, { target: area, props: { segments, area, activeIndex: 0, onseek, editing } });
  flushSync();
  return { area, onseek, onsaved, list: list as { scrollTo(index: number): void } };
}

const rows = () => [...document.querySelectorAll<HTMLElement>('.item')];
const buttonIn = (row: HTMLElement, name: string) => findButton(row, name);
const box = () => document.querySelector<HTMLTextAreaElement>('textarea.edit');

async function startEditing(row: HTMLElement, text: string) {
  buttonIn(row, 'Edit')!.click();
  await settle();
  type(box()!, text);
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = installMockBridge({
    update_segment_text: () => null,
    get_history_record: () => ({ ...recordOf([segment(1, 0, 'Hello world.')]), refinedText: 'Hi.', refinedOutdated: true }),
    list_history_records: () => [],
    get_history_count: () => 0,
  });
});

afterEach(() => {
  if (list) unmount(list);
  list = undefined;
  document.body.replaceChildren();
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('the segment list', () => {
  it('seeks to a row clicked anywhere, but not to the row being edited', async () => {
    const { onseek } = open([segment(1, 0, 'First.'), segment(2, 1, 'Second.')]);
    rows()[1].querySelector<HTMLElement>('.text')!.click();
    expect(onseek).toHaveBeenLastCalledWith(5);
    await startEditing(rows()[1], 'Second!');
    onseek.mockClear();
    box()!.click();
    rows()[1].click();
    expect(onseek).not.toHaveBeenCalled();
    rows()[1].querySelector<HTMLButtonElement>('.time')!.click();
    expect(onseek).toHaveBeenCalledWith(5);
  });

  it('stores an edit on Enter and tells whether the refined text is now older than the record', async () => {
    const { onsaved } = open([segment(1, 0, 'Hello wrld.')]);
    await startEditing(rows()[0], '  Hello world.  ');
    press(box()!, 'Enter', { shiftKey: true });
    await settle();
    expect(bridge.callsOf('update_segment_text')).toEqual([]);
    press(box()!, 'Enter');
    await settle();
    expect(bridge.callsOf('update_segment_text')).toEqual([{ segmentId: 1, text: 'Hello world.', recordText: 'Hello world.' }]);
    expect(onsaved).toHaveBeenCalledWith(true);
    expect(box()).toBeNull();
  });

  it.each([
    ['Escape', (edit: HTMLTextAreaElement) => press(edit, 'Escape'), 'Changed.'],
    ['an emptied box', (edit: HTMLTextAreaElement) => { type(edit, '   '); press(edit, 'Enter'); }, '   '],
  ])('ends an edit stored nowhere on %s', async (_, end, text) => {
    open([segment(1, 0, 'As it was.')]);
    await startEditing(rows()[0], text);
    end(box()!);
    await settle();
    expect(box()).toBeNull();
    expect(bridge.callsOf('update_segment_text')).toEqual([]);
    expect(rows()[0].querySelector('.text')?.textContent).toBe('As it was.');
  });

  it('stores an edit when the box loses the focus', async () => {
    open([segment(1, 0, 'Hello wrld.')]);
    await startEditing(rows()[0], 'Hello world.');
    box()!.dispatchEvent(new FocusEvent('blur'));
    await settle();
    expect(bridge.callsOf('update_segment_text')).toEqual([{ segmentId: 1, text: 'Hello world.', recordText: 'Hello world.' }]);
  });

  it('offers no editing and shows no edit marks without the record to edit', () => {
    open([segment(1, 0, 'Edited once.', true)], false);
    expect(buttonIn(rows()[0], 'Edit')).toBeNull();
    expect(rows()[0].querySelector('.edited')).toBeNull();
    unmount(list!);
    document.body.replaceChildren();
    open([segment(1, 0, 'Edited once.', true)]);
    expect(buttonIn(rows()[0], 'Edit')).not.toBeNull();
    expect(rows()[0].querySelector('.edited')).not.toBeNull();
  });

  it('says Copied on the row copied last only', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    vi.spyOn(navigator, 'clipboard', 'get').mockReturnValue({ writeText } as unknown as Clipboard);
    open([segment(1, 0, 'First.'), segment(2, 1, 'Second.')]);
    buttonIn(rows()[0], 'Copy')!.click();
    await settle();
    buttonIn(rows()[1], 'Copy')!.click();
    await settle();
    expect(writeText.mock.calls).toEqual([['First.'], ['Second.']]);
    expect(rows().map((row) => row.querySelector('.actions button')?.textContent)).toEqual(['Copy', 'Copied']);
  });

  it('brings a row far down a long list into the middle of the view, drawn', async () => {
    const { area, list: shown } = open(Array.from({ length: 600 }, (_, i) => segment(i + 1, i, `Sentence ${i}.`)));
    expect(rows().length).toBeLessThan(100);
    area.scrollTo = ((options: ScrollToOptions) => {
      area.scrollTop = options.top ?? 0;
      area.dispatchEvent(new Event('scroll'));
    }) as typeof area.scrollTo;
    shown.scrollTo(300);
    await settle();
    const drawn = rows().map((row) => Number(row.dataset.index));
    expect(drawn.length).toBeLessThan(100);
    // Rows of the estimated height in a view of the height assumed before any layout: as many
    // rows drawn above the one asked for as below it.
    const at = drawn.indexOf(300);
    expect(at).toBeGreaterThan(0);
    expect(Math.abs(drawn.length - 1 - at - at)).toBeLessThanOrEqual(1);
  });
});
