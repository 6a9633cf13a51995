import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { historyStore } from '../history/historyStore';
import { navigationState } from '../navigation';
import { cancelFileRun, chooseFiles, fileRun, transcribeFiles } from './fileRun';

let bridge: MockBridge;
const info = (path: string, durationSecs: number | null = 65.2) => ({
  name: path.slice(path.lastIndexOf('/') + 1), path, sizeBytes: 10, sizeDisplay: '10 B', extension: 'wav', durationSecs,
  durationDisplay: durationSecs === null ? null : '1:05',
});

// The stand-in of the core's command: it reports its text, then the final update, then returns.
function transcribingWith(finals: Record<string, { text: string; segments?: unknown }>) {
  return (args: Record<string, unknown>) => {
    const filePath = args.filePath as string;
    const final = finals[filePath] ?? { text: '' };
    bridge.emit('file-transcription-update', { text: final.text, isDone: false, filePath, segments: [] });
    bridge.emit('file-transcription-update', { text: final.text, isDone: true, filePath, segments: final.segments ?? null });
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
    await vi.waitFor(() => expect(get(fileRun).fileText).toBe('Partial'));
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
