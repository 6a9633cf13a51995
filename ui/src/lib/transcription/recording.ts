// What happens to a stopped recording: it is saved as a record, refined, and its untranscribed
// ends are transcribed after the fact; the temporary recordings go once nothing needs them.
import { get } from 'svelte/store';
import { invoke, messageDialog } from '../../bridge';
import { errorText } from '../errors';
import { splitSegmentsBySentence, toPageSegment, type TimedSegment } from '../history/format';
import { historyStore } from '../history/historyStore';
import { refineRecord } from '../history/refine';
import { convertToTraditional } from '../opencc';
import { audioSettings, settings } from '../stores/preferences';
import type { LiveSegment, StopStreamingResult } from '../stores/streaming';
import { completeWithoutTail, expectMeetingTails, meetingTailFailed } from '../tails';
import { wantsTraditional } from './lines';

const TAIL_THRESHOLD_SECS = 1;

export interface SaveResult {
  id: string;
}

/**
 * Stores one transcript as a record; null when the store could not (its error says why). A
 * transcription failure is stored with it, so that the record's page says why text is missing.
 */
export async function saveToHistory(
  audioPath: string,
  fullText: string,
  durationSecs: number,
  segments: TimedSegment[],
  status = 'completed',
  modelId: string | null = null,
  copyAudio: boolean = get(audioSettings).copy_audio_files,
  transcriptionError: string | null = null,
  waveform: number[] | null = null,
): Promise<SaveResult | null> {
  const fields = { audioPath, durationSecs, language: get(settings).language, modelId: modelId ?? 'unknown', fullText };
  const id = await historyStore.createRecord(
    { ...fields, ...(transcriptionError ? { transcriptionError } : {}), ...(waveform ? { waveform } : {}) },
    segments.map((segment, idx) => ({ idx, ...segment, speaker: segment.speaker ?? null, isEdited: false })),
    copyAudio,
    status,
  );
  return id ? { id } : null;
}

/** Only the core's own temporary recordings are ever deleted, never a file the user imported. */
export function isTemporaryRecording(path: string | null | undefined): path is string {
  return (
    !!path &&
    (path.includes('/corvel-voice/recording_') || path.includes('/corvel-voice/remote_')) &&
    path.endsWith('.wav')
  );
}

export async function deleteTemporaryRecording(path: string | null | undefined): Promise<void> {
  if (!isTemporaryRecording(path)) return;
  try {
    await invoke('delete_temp_file', { filePath: path });
  } catch {
    // a leftover temporary file harms nothing
  }
}

function channelSegments(
  text: string,
  segments: LiveSegment[] | null | undefined,
  duration: number,
  speaker: 'local' | 'remote',
  traditional: boolean,
): TimedSegment[] {
  const convert = (value: string) => (traditional ? convertToTraditional(value) : value);
  let page: TimedSegment[];
  if (segments === null || segments === undefined) {
    page = text ? [{ startTime: 0, endTime: duration, text, speaker }] : [];
  } else {
    page = segments.map((segment) => ({ ...toPageSegment(segment), text: convert(segment.text) }));
  }
  return splitSegmentsBySentence(page);
}

export interface StoppedRecording {
  result: StopStreamingResult;
  capturedDuration: number;
  meeting: boolean;
  modelId: string | null;
}

export interface SavePlan {
  localText: string;
  segments: TimedSegment[];
  status: 'processing' | 'completed';
  localTail: boolean;
  remoteTail: boolean;
}

/** The record a stop result becomes, before anything is stored. */
export function planSave({ result, capturedDuration, meeting }: StoppedRecording, language: string): SavePlan {
  const traditional = wantsTraditional(language);
  const localText = traditional ? convertToTraditional(result.text ?? '') : result.text ?? '';
  const remoteText = traditional ? convertToTraditional(result.remoteText ?? '') : result.remoteText ?? '';
  const local = channelSegments(localText, result.segments, capturedDuration, 'local', traditional);
  const remote = channelSegments(remoteText, result.remoteSegments, capturedDuration, 'remote', traditional);
  const segments = [...local, ...remote]
    .map((segment, order) => ({ segment, order }))
    .sort((a, b) => a.segment.startTime - b.segment.startTime || a.order - b.order)
    .map((entry) => entry.segment);
  console.log('[toggleRecording] local_segs:', local.length, 'remote_segs:', remote.length, 'total:', segments.length);

  const localTailSecs = capturedDuration - (result.transcribedDuration ?? 0);
  const remoteTailSecs = capturedDuration - (result.remoteTranscribedDuration ?? 0);
  // A tail counts only when it can be asked for: without its audio no report would ever
  // complete the record.
  const localTail = localTailSecs > TAIL_THRESHOLD_SECS && !!result.audioPath;
  const remoteTail = meeting && remoteTailSecs > TAIL_THRESHOLD_SECS && !!result.remoteAudioPath;
  const status = localTail || remoteTail ? 'processing' : 'completed';
  console.log(
    '[toggleRecording] localTail:', localTailSecs.toFixed(1), 'remoteTail:', remoteTailSecs.toFixed(1), 'status:', status,
  );
  return { localText, segments, status, localTail, remoteTail };
}

export interface FinishOutcome {
  recordId: string | null;
  /** Set when the store refused the record: the core's words. */
  saveError: string | null;
}

/** A stopped recording the store refused: its transcript stays on screen, its audio where it lies. */
export interface UnsavedRecording {
  text: string;
  audioPath: string | null;
  error: string;
}

/** The "recording-device-silent" report: the device that went quiet and one to switch to. */
export interface SilentNotice {
  deviceName?: string;
  altDevice?: string | null;
  altDeviceId?: string | null;
}

interface TailRequest {
  recordId: string;
  audioPath: string;
  transcribedDuration: number;
  totalDuration: number;
  language: string;
  existingText: string;
  speaker: 'local' | 'remote' | null;
}

// One channel's untranscribed end, transcribed after the fact; a failed call sends no report,
// so `onFailure` ends the tail here instead.
function requestTail(request: TailRequest, onFailure: () => Promise<void>): Promise<void> {
  const channel = request.speaker === 'remote' ? 'Remote' : 'Local';
  return invoke('finalize_recording_tail', { ...request }).then(
    () => console.log(`[toggleRecording] ${channel} tail completed`),
    (error) => {
      console.error(`[toggleRecording] ${channel} tail failed:`, error);
      return onFailure();
    },
  );
}

/**
 * Saves a stopped recording, then starts its refinement and tails without waiting for them.
 * A failed save deletes nothing: the transcript stays on screen and the audio where it lies.
 * A recording whose transcription failed is saved all the same, with its audio and the reason.
 */
export async function finishRecording(recorded: StoppedRecording): Promise<FinishOutcome> {
  // The record's length is its audio's; the time the page counted only stands in without one.
  const audioLength = recorded.result.duration ?? 0;
  const stopped = audioLength > 0 ? { ...recorded, capturedDuration: audioLength } : recorded;
  const { result, capturedDuration, meeting, modelId } = stopped;
  const failedTranscription = !result.text && !result.remoteText && !!result.error && !!result.audioPath;
  if (!result.text && !result.remoteText && !failedTranscription) {
    console.warn('[toggleRecording] No text in result, skipping history save');
    return { recordId: null, saveError: null };
  }
  const language = get(settings).language;
  const copyAudio = get(audioSettings).copy_audio_files;
  const plan = planSave(stopped, language);
  const saved = await saveToHistory(
    result.audioPath ?? 'realtime-recording',
    plan.localText,
    capturedDuration,
    plan.segments,
    plan.status,
    modelId,
    copyAudio,
    failedTranscription ? result.error! : null,
  );
  console.log('[toggleRecording] saveToHistory returned:', saved);
  if (!saved) return { recordId: null, saveError: get(historyStore).error ?? 'The recording could not be saved' };

  const recordId = saved.id;
  if (result.text) {
    void refineRecord(recordId);
  }
  if (meeting) {
    const channels = [plan.localTail ? 'local' : null, plan.remoteTail ? 'remote' : null].filter((c): c is string => !!c);
    expectMeetingTails(recordId, channels, plan.localText);
  }

  // With copy-audio off the record plays the temporary recording itself: it must stay.
  const keepLocal = !copyAudio;
  const afterLocal = () => (keepLocal ? undefined : deleteTemporaryRecording(result.audioPath));
  if (plan.localTail && result.audioPath) {
    const request = {
      recordId,
      audioPath: result.audioPath,
      transcribedDuration: result.transcribedDuration,
      totalDuration: capturedDuration,
      language,
      existingText: result.text,
      speaker: meeting ? ('local' as const) : null,
    };
    void requestTail(request, () => (meeting ? meetingTailFailed(recordId, 'local') : completeWithoutTail(recordId, plan.localText))).finally(
      afterLocal,
    );
  } else {
    void afterLocal();
  }

  if (plan.remoteTail && result.remoteAudioPath) {
    const request = {
      recordId,
      audioPath: result.remoteAudioPath,
      transcribedDuration: result.remoteTranscribedDuration,
      totalDuration: capturedDuration,
      language,
      existingText: result.remoteText,
      speaker: 'remote' as const,
    };
    void requestTail(request, () => meetingTailFailed(recordId, 'remote')).finally(() => deleteTemporaryRecording(result.remoteAudioPath));
  } else {
    void deleteTemporaryRecording(result.remoteAudioPath);
  }
  return { recordId, saveError: null };
}

export async function showStopError(error: unknown): Promise<void> {
  console.error('[toggleRecording] Error stopping recording:', error);
  try {
    await messageDialog(errorText(error), { title: 'Error Stopping Recording', kind: 'error' });
  } catch {
    // the dialog itself failing leaves the log line
  }
}
