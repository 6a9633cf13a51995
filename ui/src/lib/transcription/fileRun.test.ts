import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { historyStore } from '../history/historyStore';
import { navigationState } from '../navigation';
import { cancelFileRun, chooseFiles, durationText, fileRun, fileTranscript, transcribeFiles } from './fileRun';

let bridge: MockBridge;
const info = (path: string, durationSecs: number | null = 65.2) => ({
  name: path.slice(path.lastIndexOf('/') + 1), path, sizeBytes: 10, sizeDisplay: '10 B', extension: 'wav', durationSecs,
  durationDisplay: durationSecs === null ? null : '1:05',
});

// The stand-in of the core's command: it reports its text, then the final update, then returns.
interface Final {
  text: string;
  segments?: unknown;
  error?: string;
  duration?: number;
  waveform?: number[] | null;
}
function transcribingWith(finals: Record<string, Final>) {
  return (args: Record<string, unknown>) => {
    const filePath = args.filePath as string;
    const final = finals[filePath] ?? { text: '' };
    bridge.emit('file-transcription-update', { text: final.text, isDone: false, filePath, segments: [] });
    const { text, segments, ...rest } = final;
    bridge.emit('file-transcription-update', { text, isDone: true, filePath, segments: segments ?? null, ...rest });
    return null;
  };
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  historyStore.reset();
  cancelFileRun();
  navigationState.set({ view: 'main', historyRecordId: null, mainTab: 'transcribe' });
  bridge = installMockBridge({
    get_file_info: (args) => info(args.filePath as string),
    create_history_record: () => 'id',
    list_history_records: () => [],
    get_history_count: () => 0,
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('a run over several files', () => {
  it('saves every file and ends on the last one saved', async () => {
    bridge.handle('transcribe_file_streaming', transcribingWith({ '/a.wav': { text: 'A.' }, '/b.wav': { text: 'B.' }, '/c.wav': { text: 'C.' } }));
    chooseFiles(['/a.wav', '/b.wav', '/c.wav']);
    await transcribeFiles('model');
    const saved = bridge.callsOf('create_history_record').map((c) => (c.record as { audioPath: string }).audioPath);
    expect(saved).toEqual(['/a.wav', '/b.wav', '/c.wav']);
    expect(get(navigationState).view).toBe('history-detail');
    expect(get(navigationState).historyRecordId).toBe((bridge.callsOf('create_history_record')[2].record as { id: string }).id);
    expect(get(fileRun).chosenFiles).toEqual([]);
    expect(bridge.listenerCount('file-transcription-update')).toBe(0);
  });

  it('saves without segments one segment over the known duration, and an empty text not at all', async () => {
    bridge.handle('transcribe_file_streaming', transcribingWith({ '/a.wav': { text: 'One. Two' }, '/b.wav': { text: '' } }));
    chooseFiles(['/a.wav', '/b.wav']);
    await transcribeFiles('model');
    const calls = bridge.callsOf('create_history_record');
    expect(calls).toHaveLength(1);
    const segments = calls[0].segments as { startTime: number; endTime: number; text: string; speaker: null }[];
    expect(segments.map((s) => s.text)).toEqual(['One.', 'Two']);
    expect(segments[0].startTime).toBe(0);
    expect(segments[1].endTime).toBeCloseTo(65.2, 9);
    expect(segments[0].speaker).toBeNull();
  });

  it('still saves a file whose facts cannot be read, with its name and the transcript end as duration', async () => {
    bridge.handle('get_file_info', () => { throw new Error('Failed to read file: Permission denied'); });
    bridge.handle('transcribe_file_streaming', transcribingWith({ '/x/talk.aiff': { text: 'Hi.', segments: [{ start: 0, end: 3.5, text: 'Hi.', speaker: null }] } }));
    chooseFiles(['/x/talk.aiff']);
    await transcribeFiles('model');
    const [call] = bridge.callsOf('create_history_record');
    expect(call.record).toMatchObject({ audioPath: '/x/talk.aiff', fullText: 'Hi.', durationSecs: 3.5 });
  });

  it('Cancel drops the current file and starts none of the rest', async () => {
    let finish!: () => void;
    bridge.handle('transcribe_file_streaming', (args) => {
      bridge.emit('file-transcription-update', { text: 'Partial', isDone: false, filePath: args.filePath, segments: [] });
      return new Promise((resolve) => (finish = () => {
        bridge.emit('file-transcription-update', { text: 'Whole.', isDone: true, filePath: args.filePath, segments: null });
        resolve(null);
      }));
    });
    chooseFiles(['/a.wav', '/b.wav']);
    const run = transcribeFiles('model');
    await vi.waitFor(() => expect(get(fileTranscript).text).toBe('Partial'));
    cancelFileRun();
    finish();
    await run;
    expect(bridge.callsOf('transcribe_file_streaming')).toHaveLength(1);
    expect(bridge.callsOf('create_history_record')).toEqual([]);
    expect(get(fileRun).transcribing).toBe(false);
  });

  it('keeps a file that failed chosen and goes on with the next', async () => {
    bridge.handle('transcribe_file_streaming', (args) => {
      if (args.filePath === '/a.wav') throw new Error('Failed to start the server');
      return transcribingWith({ '/b.wav': { text: 'B.' } })(args);
    });
    chooseFiles(['/a.wav', '/b.wav']);
    await transcribeFiles('model');
    expect(bridge.callsOf('create_history_record')).toHaveLength(1);
    expect(get(fileRun).chosenFiles).toEqual(['/a.wav']);
  });

  it('starts the elapsed time again at 0 for the second file', async () => {
    vi.useFakeTimers();
    const elapsedAtStart: number[] = [];
    bridge.handle('transcribe_file_streaming', async (args) => {
      elapsedAtStart.push(get(fileRun).elapsed);
      await vi.advanceTimersByTimeAsync(1000);
      return transcribingWith({ [args.filePath as string]: { text: 'T.' } })(args);
    });
    chooseFiles(['/a.wav', '/b.wav']);
    await transcribeFiles('model');
    vi.useRealTimers();
    expect(elapsedAtStart).toEqual([0, 0]);
  });
});

describe('a file that fails', () => {
  const FAILURE = 'HTTP 501 Not Implemented: no inference backend on this platform';
  it.each([
    ['failing before its windows, in the command\'s reply', () => { throw new Error(FAILURE); }],
    ['failing in its windows, in the final update', transcribingWith({ '/a.wav': { text: '', error: FAILURE } })],
  ])('%s: saves nothing, stays chosen and says why in the core words', async (_name, command) => {
    bridge.handle('transcribe_file_streaming', command);
    chooseFiles(['/a.wav']);
    await transcribeFiles('model');
    expect(bridge.callsOf('create_history_record')).toEqual([]);
    expect(get(fileRun).chosenFiles).toEqual(['/a.wav']);
    expect(get(fileRun).failures).toEqual([{ filePath: '/a.wav', error: FAILURE }]);
    expect(get(navigationState).view).toBe('main');
  });

  it('keeps what a failed job transcribed before it stopped, and its page says why the rest is missing', async () => {
    bridge.handle('transcribe_file_streaming', transcribingWith({ '/a.wav': { text: 'First window.', error: FAILURE } }));
    chooseFiles(['/a.wav']);
    await transcribeFiles('model');
    const [sent] = bridge.callsOf('create_history_record');
    const id = (sent.record as { id: string }).id;
    expect(sent.record).toMatchObject({ fullText: 'First window.', transcriptionError: FAILURE });
    expect(get(fileRun).failures).toEqual([]);
    expect(get(navigationState).historyRecordId).toBe(id);
  });

  it('a run where one file failed stays on the file view with the failure; the other is saved', async () => {
    bridge.handle('transcribe_file_streaming', transcribingWith({ '/a.wav': { text: 'A.' }, '/b.wav': { text: '', error: FAILURE } }));
    chooseFiles(['/a.wav', '/b.wav']);
    await transcribeFiles('model');
    expect(bridge.callsOf('create_history_record')).toHaveLength(1);
    expect(get(fileRun).chosenFiles).toEqual(['/b.wav']);
    expect(get(navigationState).view).toBe('main');
  });
});

describe('the stored duration', () => {
  it.each([
    ['the length the job measured', { duration: 7.7 }, 7.7],
    ['the estimate when the job measured none', {}, 65.2],
  ])('is %s', async (_name, measured, duration) => {
    bridge.handle('transcribe_file_streaming', transcribingWith({ '/a.wav': { text: 'One. Two.', ...measured } }));
    chooseFiles(['/a.wav']);
    await transcribeFiles('model');
    const [sent] = bridge.callsOf('create_history_record');
    expect((sent.record as { durationSecs: number }).durationSecs).toBe(duration);
    expect((sent.segments as { endTime: number }[]).at(-1)!.endTime).toBeCloseTo(duration);
  });
});

// The core computes a waveform from WAV files only: the record of an MP3 gets the one the job
// made from the audio it prepared.
it.each([
  ['with the waveform the job hands on', [0.2, 1, 0.5], [0.2, 1, 0.5]],
  ['without one where the job had none', null, undefined],
])('a file is saved %s', async (_, waveform, stored) => {
  bridge.handle('transcribe_file_streaming', transcribingWith({ '/a.mp3': { text: 'One.', waveform } }));
  chooseFiles(['/a.mp3']);
  await transcribeFiles('model');
  const [sent] = bridge.callsOf('create_history_record');
  expect((sent.record as { waveform?: number[] }).waveform).toEqual(stored);
});

describe("the file view's duration", () => {
  it.each([
    ['a length the header states, as it is', { durationDisplay: '0:12', durationEstimated: false }, '0:12'],
    ['an estimate, as one', { durationDisplay: '0:04', durationEstimated: true }, 'about 0:04'],
    ['no duration', { durationDisplay: null, durationEstimated: false }, 'Unknown'],
  ])('shows %s', (_, facts, shown) => {
    expect(durationText({ ...info('/a/x.wav'), ...facts })).toBe(shown);
  });
});
