import { afterEach, describe, expect, it, vi } from 'vitest';
import { render, type Mounted } from '../../testing/dom';
import RefinedView from './RefinedView.svelte';
import type { HistorySegment } from './types';

let view: Mounted | undefined;

afterEach(() => {
  view?.destroy();
  view = undefined;
});

const segment = (idx: number, text: string): HistorySegment => ({
  id: idx + 1, recordId: 'r1', idx, startTime: idx * 5, endTime: idx * 5 + 5, text, speaker: null, isEdited: true,
});

function open(text: string, segments: HistorySegment[]) {
  const onseek = vi.fn();
  view = render(RefinedView, { text, segments, area: undefined, activeIndex: 0, onseek });
  const rows = [...view.target.querySelectorAll<HTMLElement>('.item')];
  return { onseek, rows, texts: rows.map((row) => row.querySelector('.text')?.textContent?.trim()) };
}

describe('the refined view', () => {
  it("lays the refined text over the record's rows, each row seeking to its segment's start", () => {
    const { onseek, rows, texts } = open('Hello there, world. How are you today?', [segment(0, 'hello there world'), segment(1, 'how are you today')]);
    expect(texts).toEqual(['Hello there, world.', 'How are you today?']);
    rows[1].click();
    expect(onseek).toHaveBeenCalledWith(5);
  });

  it('reads only: no editing, no marks of edits made to the original', () => {
    const { rows } = open('Hello.', [segment(0, 'hello')]);
    expect(rows).toHaveLength(1);
    expect([...rows[0].querySelectorAll('button')].map((b) => b.textContent?.trim())).toEqual(['0:00', 'Copy']);
    expect(rows[0].querySelector('.edited')).toBeNull();
  });

  it('stands as one paragraph when there are no segments to lay it over', () => {
    const { rows } = open('A text from a record without segments.', []);
    expect(rows).toHaveLength(0);
    expect(view!.query('.refined-paragraph')?.textContent).toBe('A text from a record without segments.');
  });
});
