import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { historyStore } from '../history/historyStore';
import { setTraditionalConverterForTests } from '../opencc';
import { audioSettings, settings } from '../stores/preferences';
import { emptyStopResult, type StopStreamingResult } from '../stores/streaming';
import { resetTailsForTests } from '../tails';
import { hotwordPrompt } from './lines';
import { finishRecording, isTemporaryRecording, planSave } from './recording';

let bridge: MockBridge;
const TEMP = '/tmp/corvel-voice/recording_20260301_093000.wav';
const REMOTE = '/tmp/corvel-voice/remote_20260301_093000.wav';
const result = (overrides: Partial<StopStreamingResult>): StopStreamingResult => ({ ...emptyStopResult(), ...overrides });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  historyStore.reset();
  resetTailsForTests();
  settings.update((s) => ({ ...s, language: 'english' }));
  audioSettings.update((s) => ({ ...s, copy_audio_files: true }));
  bridge = installMockBridge({
    create_history_record: () => 'id',
    list_history_records: () => [],
    get_history_count: () => 0,
    process_record: () => null,
    finalize_recording_tail: () => null,
    delete_temp_file: () => null,
    save_tail_segments: () => null,
  });
});
afterEach(() => {
  bridge.uninstall();
  setTraditionalConverterForTests(null);
  vi.restoreAllMocks();
});

describe('the prompt of a start', () => {
  it.each([
    ['  alpha, beta ', 'Hotwords: alpha, beta'],
    ['   ', null],
    ['', null],
  ])('hotwords %j give %j', (hotwords, prompt) => expect(hotwordPrompt(hotwords)).toBe(prompt));
});

describe('planning the record of a stop', () => {
  it.each([
    ['a missing segment list gives one segment over the whole recording', { text: 'One sentence.', segments: null, transcribedDuration: 12, audioPath: TEMP }, 'completed', [[0, 12.4, 'One sentence.', 'local']]],
    ['an untranscribed end of over a second makes it processing', { text: 'One sentence.', segments: null, transcribedDuration: 10, audioPath: TEMP }, 'processing', [[0, 12.4, 'One sentence.', 'local']]],
    ['an empty segment list saves no segments', { text: 'Some text', segments: [], transcribedDuration: 12.4, audioPath: TEMP }, 'completed', []],
  ])('%s', (_name, stop, status, segments) => {
    const plan = planSave({ result: result(stop), capturedDuration: 12.4, meeting: false, modelId: 'm' }, 'english');
    expect(plan.status).toBe(status);
    expect(plan.segments.map((s) => [s.startTime, s.endTime, s.text, s.speaker])).toEqual(segments);
  });

  it('converts the saved text and segments for a Traditional-script language', () => {
    setTraditionalConverterForTests((text) => text.replace('这', '這'));
    const plan = planSave(
      { result: result({ text: '这是。', segments: [{ start: 0, end: 2, text: '这是。' }], transcribedDuration: 2 }), capturedDuration: 2, meeting: false, modelId: 'm' },
      'minnan_traditional',
    );
    expect(plan.localText).toBe('這是。');
    expect(plan.segments[0].text).toBe('這是。');
  });
});

describe('saving a stopped recording', () => {
  it('a meeting with only remote text saves its segments, no text, no refinement, and deletes both recordings', async () => {
    const outcome = await finishRecording({
      result: result({ remoteText: 'Yo.', remoteSegments: [{ start: 1, end: 2, text: 'Yo.', speaker: 'remote' }], audioPath: TEMP, remoteAudioPath: REMOTE, transcribedDuration: 10, remoteTranscribedDuration: 10 }),
      capturedDuration: 10, meeting: true, modelId: 'm',
    });
    await settle();
    expect(outcome.recordId).not.toBeNull();
    const [sent] = bridge.callsOf('create_history_record');
    expect((sent.record as { fullText: string }).fullText).toBe('');
    expect(sent.segments).toHaveLength(1);
    expect(bridge.callsOf('process_record')).toEqual([]);
    expect(bridge.callsOf('delete_temp_file').map((c) => c.filePath).sort()).toEqual([REMOTE, TEMP].sort());
  });

  // A 24-bit microphone's 13.54 s of audio took 15.14 s on the page's clock.
  it.each([
    ['the length the stop measured in the file', 13.54, 13.54],
    ['the page clock when the stop measured none', 0, 15.14],
    ['the page clock from a core that does not say', undefined, 15.14],
  ])('stores as the record length %s', async (_name, duration, stored) => {
    await finishRecording({ result: result({ text: 'Hi.', audioPath: TEMP, duration, transcribedDuration: 13.54 }), capturedDuration: 15.14, meeting: false, modelId: 'm' });
    await settle();
    expect((bridge.callsOf('create_history_record')[0].record as { durationSecs: number }).durationSecs).toBe(stored);
    // A tail is asked for only past what the file holds.
    expect(bridge.callsOf('finalize_recording_tail')).toHaveLength(stored === 13.54 ? 0 : 1);
  });

  it('with copy-audio off keeps the recording the record plays, after its tail too', async () => {
    audioSettings.update((s) => ({ ...s, copy_audio_files: false }));
    await finishRecording({ result: result({ text: 'Hi.', audioPath: TEMP, transcribedDuration: 5 }), capturedDuration: 9, meeting: false, modelId: 'm' });
    await settle();
    expect(bridge.callsOf('finalize_recording_tail')).toHaveLength(1);
    expect(bridge.callsOf('delete_temp_file')).toEqual([]);
  });

  it('deletes the recording only after its tail has ended', async () => {
    let endTail!: () => void;
    bridge.handle('finalize_recording_tail', () => new Promise<null>((resolve) => (endTail = () => resolve(null))));
    await finishRecording({ result: result({ text: 'Hi.', audioPath: TEMP, transcribedDuration: 5 }), capturedDuration: 9, meeting: false, modelId: 'm' });
    await settle();
    expect(bridge.callsOf('delete_temp_file')).toEqual([]);
    endTail();
    await settle();
    expect(bridge.callsOf('delete_temp_file')).toEqual([{ filePath: TEMP }]);
    expect(bridge.callsOf('process_record')).toEqual([{ recordId: bridge.callsOf('finalize_recording_tail')[0].recordId, mode: 'refine' }]);
  });

  it('a tail call that fails completes the record with its text, since no report will come', async () => {
    bridge.handle('finalize_recording_tail', () => { throw new Error('Recording not found'); });
    await finishRecording({ result: result({ text: 'Hi.', audioPath: TEMP, transcribedDuration: 5 }), capturedDuration: 9, meeting: false, modelId: 'm' });
    await settle();
    await settle();
    expect(bridge.callsOf('save_tail_segments')).toEqual([
      { recordId: bridge.callsOf('finalize_recording_tail')[0].recordId, fullText: 'Hi.', segments: [] },
    ]);
    expect(bridge.callsOf('delete_temp_file')).toEqual([{ filePath: TEMP }]);
  });

  it('a refused save deletes nothing, asks for nothing and says why in the core words', async () => {
    bridge.handle('create_history_record', () => { throw new Error('Failed to copy audio: No space left on device'); });
    const outcome = await finishRecording({ result: result({ text: 'Hi.', audioPath: TEMP, remoteAudioPath: REMOTE, transcribedDuration: 5 }), capturedDuration: 9, meeting: true, modelId: 'm' });
    await settle();
    expect(outcome).toEqual({ recordId: null, saveError: 'Failed to copy audio: No space left on device' });
    expect(bridge.callsOf('delete_temp_file')).toEqual([]);
    expect(bridge.callsOf('finalize_recording_tail')).toEqual([]);
    expect(bridge.callsOf('process_record')).toEqual([]);
  });

  it.each([
    [TEMP, true],
    [REMOTE, true],
    ['/home/u/Music/talk.wav', false],
    ['/tmp/corvel-voice/recording_1.mp3', false],
    ['realtime-recording', false],
  ])('%s counts as a temporary recording: %s', (path, temporary) => expect(isTemporaryRecording(path)).toBe(temporary));
});

describe('a recording without text', () => {
  const FAILURE = 'HTTP 501 Not Implemented: no inference backend on this platform';
  it.each([
    ['whose transcription failed is saved with its audio, and its page says why', { error: FAILURE, audioPath: TEMP }, true],
    ['because nobody spoke is not saved', { audioPath: TEMP }, false],
    ['whose audio is gone is not saved', { error: FAILURE, audioPath: null }, false],
  ])('%s', async (_name, stop, saved) => {
    const outcome = await finishRecording({ result: result({ ...stop, transcribedDuration: 10 }), capturedDuration: 10, meeting: false, modelId: 'm' });
    await settle();
    const calls = bridge.callsOf('create_history_record');
    expect(calls).toHaveLength(saved ? 1 : 0);
    if (!saved) return;
    expect(calls[0].record).toMatchObject({ id: outcome.recordId, audioPath: TEMP, fullText: '', durationSecs: 10, transcriptionError: FAILURE });
    expect(calls[0].copyAudio).toBe(true);
    expect(bridge.callsOf('process_record')).toEqual([]);
  });
});
