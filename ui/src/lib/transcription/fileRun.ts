// A run over the chosen audio files. It lives in the page, not in the panel: opening the first
// saved record must not take the later files' final updates away with the panel.
import { get, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';
import { errorText } from '../errors';
import { splitSegmentsBySentence, toPageSegment, type TimedSegment } from '../history/format';
import { openHistoryRecord } from '../history/historyStore';
import { settings } from '../stores/preferences';
import { liveTextOf, liveTextOfPayload, type LiveText } from '../stores/streaming';
import { saveToHistory } from './recording';

export interface FileInfo {
  name: string;
  path: string;
  sizeBytes: number;
  sizeDisplay: string;
  extension: string;
  durationSecs: number | null;
  durationDisplay: string | null;
  /** The duration comes from a nominal bit rate, not from the file's own header. */
  durationEstimated?: boolean;
}

export interface FileTranscriptionUpdate {
  text: string;
  isDone: boolean;
  filePath: string;
  segments?: { start: number; end: number; text: string; speaker?: string | null }[] | null;
  /** In the final update of a job that failed once its windows began: the failure's text. */
  error?: string | null;
  /** In the final update: seconds of the audio the job transcribed, measured. */
  duration?: number | null;
  /** In the final update: the record's waveform, from the audio the job prepared. */
  waveform?: number[] | null;
}

/** A chosen file that ended without a record, and why in the core's words. */
export interface FileFailure {
  filePath: string;
  error: string;
}

export interface FileRunState {
  chosenFiles: string[];
  transcribing: boolean;
  fileInfo: FileInfo | null;
  progress: number;
  elapsed: number;
  /** Position of the file being transcribed in the run, from 1, and the run's length. */
  position: number;
  total: number;
  /** The files of the last run that failed; they stay chosen. */
  failures: FileFailure[];
}

const idle = (chosenFiles: string[] = [], failures: FileFailure[] = []): FileRunState => ({
  chosenFiles,
  failures,
  transcribing: false,
  fileInfo: null,
  progress: 0,
  elapsed: 0,
  position: 0,
  total: 0,
});

export const fileRun = writable<FileRunState>(idle());
/**
 * The current file's transcript as its updates bring it, apart from the run's state: the clock's
 * ticks then leave it alone, and at hours of text the view reads it only from where it changed.
 */
export const fileTranscript = writable<LiveText>(liveTextOf(''));

export const AUDIO_EXTENSIONS = ['wav', 'm4a', 'mp3', 'flac', 'aiff'];

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** The file view's "Duration": an estimate says it is one. */
export function durationText(info: FileInfo | null): string {
  if (!info?.durationDisplay) return 'Unknown';
  return info.durationEstimated ? `about ${info.durationDisplay}` : info.durationDisplay;
}

/** What is known of a file whose facts could not be read: its name and extension. */
export function fallbackFileInfo(path: string): FileInfo {
  const name = fileName(path);
  const dot = name.lastIndexOf('.');
  return {
    name,
    path,
    sizeBytes: 0,
    sizeDisplay: 'Unknown',
    extension: dot > 0 ? name.slice(dot + 1).toLowerCase() : '',
    durationSecs: null,
    durationDisplay: null,
  };
}

let clock: ReturnType<typeof setInterval> | null = null;
let clockStart = 0;
let runId = 0;
let unlisten: UnlistenFn | null = null;
let pendingSave: Promise<string | null> | null = null;
let finalError: string | null = null;

function stopClock() {
  if (clock) clearInterval(clock);
  clock = null;
}

function startClock() {
  stopClock();
  clockStart = Date.now();
  clock = setInterval(() => fileRun.update((s) => ({ ...s, elapsed: (Date.now() - clockStart) / 1000 })), 100);
}

function endListening() {
  unlisten?.();
  unlisten = null;
}

async function saveFile(update: FileTranscriptionUpdate, info: FileInfo, modelId: string | null): Promise<string | null> {
  const text = update.text;
  // The job's own measure of the audio; the estimate from the file's size before it.
  const measured = typeof update.duration === 'number' && update.duration > 0 ? update.duration : null;
  const durationKnown = measured ?? info.durationSecs ?? null;
  let segments: TimedSegment[];
  if (update.segments && update.segments.length > 0) segments = update.segments.map(toPageSegment);
  else segments = [{ startTime: 0, endTime: durationKnown ?? 0, text, speaker: null }];
  segments = splitSegmentsBySentence(segments);
  // Without a known duration the transcript's own end is the best there is.
  const duration = durationKnown ?? (update.segments?.length ? Math.max(...update.segments.map((s) => s.end)) : 0);
  // What the job transcribed before it failed is kept; its page says why the rest is missing.
  const saved = await saveToHistory(update.filePath, text, duration, segments, 'completed', modelId, undefined,
                                    update.error ?? null, update.waveform);
  return saved?.id ?? null;
}

function onUpdate(update: FileTranscriptionUpdate, modelId: string | null) {
  const state = get(fileRun);
  if (!state.transcribing || !state.fileInfo || update.filePath !== state.fileInfo.path) {
    // A file the run gave up on (Cancel) still reports: nothing of it is kept.
    return;
  }
  fileTranscript.set(liveTextOfPayload(update));
  if (!update.isDone) return;
  console.log('[Transcription] Done event received, segments:', update.segments);
  stopClock();
  fileRun.update((s) => ({ ...s, progress: 100 }));
  const info = state.fileInfo;
  finalError = update.error || null;
  pendingSave = update.text ? saveFile(update, info, modelId) : Promise.resolve(null);
}

export function chooseFiles(paths: string[]): void {
  fileRun.update((s) => ({ ...s, chosenFiles: paths, failures: [] }));
}

/**
 * Transcribes the chosen files one after another and saves each; opens the last one saved,
 * unless a file failed: the run then stays on the file view with the failures, those files chosen.
 */
export async function transcribeFiles(modelId: string | null): Promise<void> {
  const files = [...get(fileRun).chosenFiles];
  if (files.length === 0 || !modelId || get(fileRun).transcribing) return;
  const run = ++runId;
  const options = {
    model_type: get(settings).model_type,
    model_id: modelId,
    language: get(settings).language,
    enable_diarization: get(settings).enable_diarization,
    enable_aligner: true,
  };
  endListening();
  unlisten = await listen<FileTranscriptionUpdate>('file-transcription-update', (update) => {
    if (run === runId) onUpdate(update, modelId);
  });
  fileRun.set({ ...idle(files), transcribing: true, total: files.length });
  let lastSaved: string | null = null;
  const failures: FileFailure[] = [];

  for (const [index, filePath] of files.entries()) {
    if (run !== runId) break; // cancelled: the remaining files are not started
    console.log('[transcribeFiles] Language setting:', options.language);
    let info: FileInfo;
    try {
      info = await invoke<FileInfo>('get_file_info', { filePath });
    } catch (error) {
      console.error('Failed to get file info:', error);
      info = fallbackFileInfo(filePath);
    }
    if (run !== runId) break;
    pendingSave = null;
    finalError = null;
    fileTranscript.set(liveTextOf(''));
    fileRun.update((s) => ({ ...s, transcribing: true, fileInfo: info, progress: 0, elapsed: 0, position: index + 1 }));
    startClock();
    let failure: string | null = null;
    try {
      await invoke('transcribe_file_streaming', { filePath, options });
    } catch (error) {
      console.error('Transcription error:', error);
      stopClock();
      fileRun.update((s) => ({ ...s, progress: 0 }));
      failure = errorText(error);
    }
    failure ??= finalError;
    const saved = await (pendingSave ?? Promise.resolve(null));
    if (saved) lastSaved = saved;
    else if (failure) failures.push({ filePath, error: failure });
  }

  if (run !== runId) return;
  stopClock();
  endListening();
  // Files that failed stay chosen, so that they can be tried again.
  fileRun.set(idle(failures.map((failure) => failure.filePath), failures));
  if (lastSaved && failures.length === 0) openHistoryRecord(lastSaved);
}

/** Gives up on the run: the current file's later updates are dropped, the next files not started. */
export function cancelFileRun(): void {
  runId++;
  stopClock();
  endListening();
  fileRun.set(idle());
  fileTranscript.set(liveTextOf(''));
}

export function resetFileRunForTests(): void {
  cancelFileRun();
}
