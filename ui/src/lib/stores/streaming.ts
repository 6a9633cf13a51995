// The real-time recording as the core reports it. Created once per page: a recording goes on while
// the user is on another view, and the panel finds it again when it comes back.
import { derived, writable } from 'svelte/store';
import { invoke, listen, textFrom, unchangedLength, type UnlistenFn } from '../../bridge';
import { errorText } from '../errors';
import { formatClock } from '../history/format';

export interface LiveSegment {
  text: string;
  start: number;
  end: number;
  speaker?: string | null;
}

export interface AudioLevel {
  rms: number;
  peak: number;
  time: number;
}

export interface StopStreamingResult {
  text: string;
  segments: LiveSegment[] | null;
  audioPath: string | null;
  /** Seconds of audio the microphone's file holds, as the stop measured them. */
  duration?: number;
  transcribedDuration: number;
  remoteText: string;
  remoteSegments: LiveSegment[] | null;
  remoteAudioPath: string | null;
  remoteTranscribedDuration: number;
  /** Why the local text is empty when its transcription failed; absent otherwise. */
  error?: string;
  [other: string]: unknown;
}

const silentLevel = (): AudioLevel => ({ rms: 0, peak: 0, time: 0 });

export const isRecording = writable(false);
/**
 * The live transcript as its updates bring it. At hours of text a view reads it only from where
 * it changed: `unchanged` leading units are those of the text with the serial number before, and
 * `from` gives the text from a place on without reading what comes before.
 */
export interface LiveText {
  text: string;
  serial: number;
  unchanged: number;
  from(start: number): string;
}

let liveSerial = 0;
export const liveTextOf = (text: string, unchanged = 0, from = (start: number) => text.slice(start)): LiveText => ({
  text,
  serial: ++liveSerial,
  unchanged,
  from,
});
/** The `text` of an event's payload as a live text: what the bridge kept of the one before is not read again. */
export const liveTextOfPayload = (payload: { text: string }): LiveText =>
  liveTextOf(payload.text, unchangedLength(payload, 'text'), (start) => textFrom(payload, 'text', start));
export const transcriptionText = writable<LiveText>(liveTextOf(''));
export const currentSegments = writable<LiveSegment[]>([]);
export const remoteSegments = writable<LiveSegment[]>([]);
export const streamingDuration = writable(0);
export const formattedDuration = derived(streamingDuration, formatClock);
export const streamingError = writable<string | null>(null);
/** What each channel ("microphone", "system") lost to a disk that fell behind: the core's words. */
export const audioLost = writable<Record<string, string>>({});
export const audioLevel = writable<AudioLevel>(silentLevel());
export const remoteAudioLevel = writable<AudioLevel>(silentLevel());

/**
 * Set when the core stopped the page's recording on its own (its server never came up): the
 * stopped recording waits in the core until the page collects it with stopStreaming.
 */
export const stoppedByCore = writable(false);

let stopRequested = false;
// The page started the recording that runs (not a dictation, which records through the same core).
let startedHere = false;
const held = new Set<UnlistenFn>();

/**
 * Listens to the recording's six events. Ends the listeners set up before; the function it gives
 * ends exactly these, so that a view gone while they were being set up can still end them.
 */
export async function setupStreamingListeners(): Promise<UnlistenFn> {
  removeStreamingListeners();
  const own = await Promise.all([
    listen<{ text: string; is_final?: boolean; segments?: LiveSegment[] }>('transcription-update', (payload) => {
      transcriptionText.set(liveTextOfPayload(payload));
      if (payload.segments) currentSegments.set(payload.segments);
    }),
    listen<{ text: string; segments?: LiveSegment[] }>('remote-transcription-update', (payload) => {
      if (payload.segments) remoteSegments.set(payload.segments);
    }),
    listen<{ is_recording: boolean; duration: number; error?: string | null }>('streaming-status', (payload) => {
      if (!stopRequested && startedHere && !payload.is_recording) {
        // The view stays, its clock at the length the capture stopped at, until the page collects it.
        streamingDuration.set(payload.duration);
        stoppedByCore.set(true);
      } else if (!stopRequested) {
        isRecording.set(payload.is_recording);
        streamingDuration.set(payload.duration);
      }
      if (payload.error) streamingError.set(payload.error);
    }),
    listen<AudioLevel>('audio-level', (payload) => audioLevel.set(payload)),
    listen<AudioLevel>('remote-audio-level', (payload) => remoteAudioLevel.set(payload)),
    listen<{ channel: string; seconds: number; message: string }>('recording-audio-lost', (payload) =>
      audioLost.update((lost) => ({ ...lost, [payload.channel]: payload.message })),
    ),
  ]);
  const end = () => {
    if (held.delete(end)) for (const unlisten of own) unlisten();
  };
  held.add(end);
  return end;
}

export function removeStreamingListeners(): void {
  for (const end of [...held]) end();
}

export async function startStreaming(
  modelId: string,
  language: string,
  deviceId: string | null,
  meetingMode = false,
  prompt: string | null = null,
): Promise<void> {
  streamingError.set(null);
  audioLost.set({});
  transcriptionText.set(liveTextOf(''));
  currentSegments.set([]);
  remoteSegments.set([]);
  audioLevel.set(silentLevel());
  remoteAudioLevel.set(silentLevel());
  stopRequested = false;
  stoppedByCore.set(false);
  try {
    startedHere = true;
    await invoke('start_streaming', { modelId, language, deviceId: deviceId ?? null, meetingMode, prompt: prompt ?? null });
    // A server that failed at once may have had the recording stopped and collected already.
    if (!stopRequested) isRecording.set(true);
  } catch (error) {
    startedHere = false;
    streamingError.set(errorText(error));
    isRecording.set(false);
  }
}

/** A recording of the page that the core stopped while nobody listened (the panel was away). */
export async function checkStoppedByCore(): Promise<void> {
  if (!startedHere || stopRequested) return;
  const status = await invoke<{ is_recording: boolean }>('get_streaming_status').catch(() => null);
  if (status && !status.is_recording && startedHere && !stopRequested) stoppedByCore.set(true);
}

export const emptyStopResult = (): StopStreamingResult => ({
  text: '',
  segments: null,
  audioPath: null,
  transcribedDuration: 0,
  remoteText: '',
  remoteSegments: null,
  remoteAudioPath: null,
  remoteTranscribedDuration: 0,
});

export async function stopStreaming(): Promise<StopStreamingResult> {
  console.log('[stopStreaming] Calling stop_streaming...');
  stopRequested = true;
  startedHere = false;
  try {
    const result = await invoke<StopStreamingResult>('stop_streaming');
    console.log('[stopStreaming] Result:', result);
    isRecording.set(false);
    return result;
  } catch (error) {
    console.error('[stopStreaming] Error:', error);
    streamingError.set(errorText(error));
    isRecording.set(false);
    return emptyStopResult();
  }
}

export async function checkScreenRecordingPermission(): Promise<boolean> {
  return invoke<boolean>('check_screen_recording_permission');
}

export async function requestScreenRecordingPermission(): Promise<boolean> {
  return invoke<boolean>('request_screen_recording_permission');
}
