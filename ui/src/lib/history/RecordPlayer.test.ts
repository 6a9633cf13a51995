import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { installMockBridge, mockFileSrc, type MockBridge } from '../../testing/mockBridge';
import { press, render, type Mounted } from '../../testing/dom';
import RecordPlayer from './RecordPlayer.svelte';
import type { HistoryRecordFull } from './types';

let bridge: MockBridge;
let view: Mounted | undefined;

const record = (pins: HistoryRecordFull['pins'] = []): HistoryRecordFull => ({
  id: 'r1', createdAt: '2026-03-01T09:30:00.000Z', audioPath: '/a.mp3', audioCopied: false, durationSecs: 40,
  language: 'english', modelId: 'm', fullText: '', isEdited: false, status: 'completed', source: 'recording',
  waveform: [0.5, 1], segments: [], pins,
});

// The player as the page holds it: the audio loaded and its length known.
function open(pins: HistoryRecordFull['pins'] = [], length = 40) {
  const onseeked = vi.fn();
  view = render(RecordPlayer, { record: record(pins), onseeked });
  const audio = view.query<HTMLAudioElement>('audio')!;
  Object.defineProperty(audio, 'duration', { value: length, configurable: true });
  audio.dispatchEvent(new Event('loadedmetadata'));
  flushSync();
  return { onseeked, audio, clock: () => view!.query('.clock')?.textContent };
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = installMockBridge({ add_history_pin: () => 7, remove_history_pin: () => null });
});

afterEach(() => {
  view?.destroy();
  view = undefined;
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('the player', () => {
  it.each([
    ['Forward 10 seconds', 35, 40],
    ['Back 10 seconds', 5, 0],
  ])('moves by ten seconds with %s, held inside the audio', (name, from, to) => {
    const { onseeked, audio, clock } = open();
    audio.currentTime = from;
    audio.dispatchEvent(new Event('timeupdate'));
    view!.button(name).click();
    flushSync();
    expect(audio.currentTime).toBe(to);
    expect(onseeked).toHaveBeenCalledWith(to);
    expect(clock()).toBe(`0:${String(to).padStart(2, '0')} / 0:40`);
  });

  it('steps through the speeds and back, the audio playing at the one shown', () => {
    const { audio } = open();
    const speed = () => view!.button('Playback speed');
    const seen = [speed().textContent];
    for (let i = 0; i < 6; i++) {
      speed().click();
      flushSync();
      seen.push(speed().textContent);
      expect(audio.playbackRate).toBe(Number(speed().textContent!.replace('x', '')));
    }
    expect(seen).toEqual(['1x', '1.25x', '1.5x', '2x', '0.5x', '0.75x', '1x']);
  });

  it('plays from a pin chosen by its tag, with the keyboard too', () => {
    const play = vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue(undefined);
    const pins = [{ id: 1, recordId: 'r1', timeSecs: 12, label: null }, { id: 2, recordId: 'r1', timeSecs: 30, label: null }];
    const { onseeked, audio } = open(pins);
    const tags = [...view!.target.querySelectorAll<HTMLElement>('.pin-go')];
    expect(tags.map((tag) => tag.textContent)).toEqual(['0:12', '0:30']);
    // Without audio there is nothing to play, yet the position still moves there.
    tags[1].click();
    expect(onseeked).toHaveBeenLastCalledWith(30);
    expect(play).not.toHaveBeenCalled();

    audio.src = mockFileSrc('/a.mp3', 'audio');
    press(tags[0], 'Enter');
    expect(audio.currentTime).toBe(12);
    expect(play).toHaveBeenCalledTimes(1);
  });

  it('pins the position it is at and removes a pin by its tag', async () => {
    const { audio } = open([{ id: 3, recordId: 'r1', timeSecs: 5, label: null }]);
    audio.currentTime = 21.5;
    audio.dispatchEvent(new Event('timeupdate'));
    view!.button('Pin').click();
    view!.button('Remove pin at 0:05').click();
    await Promise.resolve();
    expect(bridge.callsOf('add_history_pin')).toEqual([{ recordId: 'r1', timeSecs: 21.5, label: null }]);
    expect(bridge.callsOf('remove_history_pin')).toEqual([{ pinId: 3 }]);
  });
});
