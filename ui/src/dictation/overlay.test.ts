import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../testing/mockBridge';
import { createOverlay, initialOverlay, NO_SPEECH, pressMovesWindow, previewOf, wholeLines } from './overlay';

let bridge: MockBridge;
beforeEach(() => {
  vi.useFakeTimers();
  bridge = installMockBridge({ dictation_auto_inject: () => null, cancel_dictation: () => null });
});
afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

describe('dictation overlay', () => {
  it('cuts a long live text to its last 77 characters behind dots', () => {
    const text = 'x'.repeat(20) + 'y'.repeat(80);
    expect(previewOf(text)).toBe(`...${'y'.repeat(77)}`);
    expect(previewOf('short')).toBe('short');
  });

  it.each([
    ['opens at the first whole word of the tail', 'x'.repeat(30) + ' Please send the report before Friday and copy the whole team on it at the meeting.',
      '...send the report before Friday and copy the whole team on it at the meeting.'],
    ['keeps a tail that starts at a word whole', `${'x'.repeat(30)} ${'word '.repeat(15)}ab`, `...${'word '.repeat(15)}ab`],
  ])('a long live text %s', (_, text, shown) => {
    expect(previewOf(text)).toBe(shown);
  });

  it.each([
    [30, 15, 2],
    [29.9, 15, 1],
    [10, 15, 1],
    [100, 15, 4],
  ])('in %s px of %s px lines shows %s whole lines', (available, line, lines) => {
    expect(wholeLines(available, line, 4)).toBe(lines);
  });

  it('counts 3, 2, 1 down to 0s and pastes once, three seconds after the result', async () => {
    const overlay = createOverlay();
    overlay.onResult({ text: 'Hello', countdownSecs: 3 });
    const seen = [get(overlay.state).countdown];
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(1000);
      seen.push(get(overlay.state).countdown);
    }
    expect(seen).toEqual([3, 2, 1, 0]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('dictation_auto_inject')).toHaveLength(1);
  });

  it('Escape during the countdown cancels and nothing is pasted, also when a result follows', async () => {
    const overlay = createOverlay();
    overlay.onResult({ text: 'Hello', countdownSecs: 2 });
    await vi.advanceTimersByTimeAsync(1000);
    overlay.cancel();
    overlay.onResult({ text: 'Hello', countdownSecs: 1 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('cancel_dictation')).toHaveLength(1);
    expect(bridge.callsOf('dictation_auto_inject')).toEqual([]);
  });

  it('copy mode stops a running countdown', async () => {
    const overlay = createOverlay();
    overlay.onResult({ text: 'Hello', countdownSecs: 2 });
    overlay.onCopyMode({ text: '' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(get(overlay.state)).toMatchObject({ mode: 'copy', resultText: NO_SPEECH });
    expect(bridge.callsOf('dictation_auto_inject')).toEqual([]);
  });

  it('copy mode names why a paste did not arrive in the core\'s words, and only then', () => {
    const overlay = createOverlay();
    const reason = 'The window in front did not take the pasted text; it stays on the clipboard';
    overlay.onCopyMode({ text: 'Kept.', error: reason });
    expect(get(overlay.state)).toMatchObject({ mode: 'copy', resultText: 'Kept.', notPasted: reason });
    overlay.onCopyMode({ text: 'Switched.', targetApp: 'Editor', currentApp: 'Browser' } as { text: string });
    expect(get(overlay.state).notPasted).toBeNull();
  });

  it('holds "Processing..." against an active status until the result', () => {
    const overlay = createOverlay();
    overlay.onStatus({ isActive: true, message: 'Processing...' });
    overlay.onStatus({ isActive: true, message: null });
    expect(get(overlay.state).status).toBe('Processing...');
    overlay.onResult({ text: '', countdownSecs: 1 });
    expect(get(overlay.state)).toMatchObject({ processing: false, resultText: NO_SPEECH });
  });

  it.each([
    ['silence', { text: '' }, NO_SPEECH, false],
    ['a failed transcription', { text: '', error: 'HTTP 501 Not Implemented' }, 'HTTP 501 Not Implemented', true],
    ['text, whatever else came', { text: 'Hello', error: 'HTTP 501 Not Implemented' }, 'Hello', false],
  ])('shows for %s what the core sent in its place', (_name, payload, shown, failed) => {
    const overlay = createOverlay();
    overlay.onResult({ ...payload, countdownSecs: 3 });
    expect(get(overlay.state)).toMatchObject({ mode: 'result', resultText: shown, failed });
  });

  it('shows 75.9 seconds as 01:15 and keeps the preview for an empty text', () => {
    const overlay = createOverlay();
    overlay.onDuration({ duration: 75.9 });
    overlay.onLiveText({ text: 'Hi' });
    overlay.onLiveText({ text: '' });
    expect(get(overlay.state)).toMatchObject({ duration: '01:15', preview: 'Hi', previewEmpty: false });
  });
});

describe('dragging the overlay', () => {
  it('moves the window on a primary press anywhere but on a button or a text area', () => {
    document.body.innerHTML =
      '<main class="overlay"><div class="status-row"><span class="dot"></span>' +
      '<button class="copy"><span>Copy</span></button></div>' +
      '<div class="text">Some <b>dictated</b> text</div><p class="preview">Live</p></main>';
    const cases: [button: number, selector: string, moves: boolean][] = [
      [0, '.overlay', true],
      [0, '.dot', true],
      [0, '.preview', true],
      [0, '.copy', false],
      [0, '.copy span', false],
      [0, '.text', false],
      [0, '.text b', false],
      [1, '.overlay', false],
      [2, '.dot', false],
    ];
    for (const [button, selector, moves] of cases) {
      expect(pressMovesWindow(button, document.querySelector(selector)), `${button} on ${selector}`).toBe(moves);
    }
    document.body.innerHTML = '';
  });
});

const idle = { isActive: false, isCountdown: false, isCopyMode: false, isProcessing: false, duration: 0, text: '', pendingText: null };

describe('an overlay that starts listening late', () => {
  it('takes up a countdown whose result it never heard and pastes once', async () => {
    bridge.uninstall();
    bridge = installMockBridge({
      dictation_auto_inject: () => null,
      get_dictation_status: () => ({ ...idle, isProcessing: true, isCountdown: true, pendingText: 'Short one.' }),
    });
    const overlay = createOverlay();
    await overlay.start(() => {});
    expect(get(overlay.state)).toMatchObject({ mode: 'result', resultText: 'Short one.', countdown: 3 });
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.callsOf('dictation_auto_inject')).toHaveLength(1);
  });

  it('believes an event heard while the status was being read over that status', async () => {
    let answer: (value: unknown) => void = () => {};
    bridge.uninstall();
    bridge = installMockBridge({
      dictation_auto_inject: () => null,
      get_dictation_status: () => new Promise((resolve) => (answer = resolve)),
    });
    const overlay = createOverlay();
    const started = overlay.start(() => {});
    await vi.advanceTimersByTimeAsync(0);
    bridge.emit('dictation-copy-mode', { text: 'Switched.' });
    answer({ ...idle, isActive: true, text: 'Older live text' });
    await started;
    expect(get(overlay.state)).toMatchObject({ mode: 'copy', resultText: 'Switched.' });
  });

  it("listens to a recording's text, time and level only while a dictation runs", async () => {
    bridge.uninstall();
    bridge = installMockBridge({ dictation_auto_inject: () => null, get_dictation_status: () => idle });
    const overlay = createOverlay();
    const levels: number[] = [];
    await overlay.start((rms) => levels.push(rms));
    const recordingEvents = ['transcription-update', 'streaming-status', 'audio-level'];
    const listened = () => recordingEvents.map((event) => bridge.listenerCount(event));
    const recording = () => {
      bridge.emit('transcription-update', { text: 'In the main window.' });
      bridge.emit('streaming-status', { is_recording: true, duration: 61 });
      bridge.emit('audio-level', { rms: 0.2, peak: 0.3, time: 61 });
    };
    expect(listened()).toEqual([0, 0, 0]);
    recording();
    expect(get(overlay.state)).toEqual(initialOverlay());
    expect(levels).toEqual([]);
    bridge.emit('dictation-status', { isActive: true, message: null });
    // A second active status (a new message) does not listen twice.
    bridge.emit('dictation-status', { isActive: true, message: 'Listening...' });
    await vi.advanceTimersByTimeAsync(0);
    expect(listened()).toEqual([1, 1, 1]);
    recording();
    expect(get(overlay.state)).toMatchObject({ preview: 'In the main window.', duration: '01:01' });
    expect(levels).toEqual([0.2]);
    bridge.emit('dictation-status', { isActive: false, message: null });
    // What comes before the listeners are gone changes nothing.
    recording();
    expect(get(overlay.state)).toEqual(initialOverlay());
    expect(levels).toEqual([0.2]);
    await vi.advanceTimersByTimeAsync(0);
    expect(listened()).toEqual([0, 0, 0]);
    overlay.stop();
  });

  it("listens to the recording of a dictation that ran before the page listened, until the page stops", async () => {
    bridge.uninstall();
    bridge = installMockBridge({
      dictation_auto_inject: () => null,
      get_dictation_status: () => ({ ...idle, isActive: true, duration: 5, text: 'Begun.' }),
    });
    const overlay = createOverlay();
    await overlay.start(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(get(overlay.state)).toMatchObject({ preview: 'Begun.', duration: '00:05' });
    bridge.emit('streaming-status', { is_recording: true, duration: 7 });
    expect(get(overlay.state).duration).toBe('00:07');
    overlay.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.listenerCount('streaming-status')).toBe(0);
    expect(bridge.listenerCount('audio-level')).toBe(0);
  });

  it('is back at "Listening..." once a dictation ends, for the next one', async () => {
    bridge.uninstall();
    bridge = installMockBridge({ dictation_auto_inject: () => null, get_dictation_status: () => idle });
    const overlay = createOverlay();
    await overlay.start(() => {});
    bridge.emit('dictation-status', { isActive: true, message: 'Processing...' });
    bridge.emit('dictation-result', { text: 'Done.', countdownSecs: 3 });
    bridge.emit('dictation-status', { isActive: false, message: null });
    expect(get(overlay.state)).toEqual(initialOverlay());
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('dictation_auto_inject')).toEqual([]);
    overlay.stop();
  });
});

describe('the overlay page under the security policy', () => {
  it('has no inline style in its page or its markup', async () => {
    const { readFileSync } = await import('node:fs');
    const page = readFileSync(`${import.meta.dirname}/../../dictation.html`, 'utf8');
    const markup = readFileSync(`${import.meta.dirname}/DictationOverlay.svelte`, 'utf8');
    expect(page).not.toMatch(/<style|style=/);
    expect(markup).not.toMatch(/<style|style=|style:/);
  });
});
