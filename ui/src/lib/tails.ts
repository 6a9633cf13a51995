// The re-transcribed ends of saved recordings ("recording-tail-complete") become stored segments.
//
// A meeting recording has one tail per channel, each saved with its speaker and without a new
// full text, which would leave the record "processing" for good. The panel therefore announces
// the tails it asks for; the last one to end (by its event, or by a failed call that will send
// none) stores the record's text again, which completes it.
import { invoke } from '../bridge';
import { splitSegmentsBySentence, toCoreSegment, toPageSegment, type TimedSegment } from './history/format';
import { get } from 'svelte/store';
import { currentHistoryRecord, historyStore } from './history/historyStore';
import { joinTexts } from './textJoin';

export interface TailCompletePayload {
  recordId: string;
  tailText: string;
  tailSegments: { start: number; end: number; text: string; speaker?: string | null }[] | null;
  fullText: string;
  status: string;
  speaker: string | null;
}

interface PendingTails {
  speakers: Set<string>;
  fullText: string;
}

const pending = new Map<string, PendingTails>();

/** The panel asks the core for these channels' tails of a meeting record saved with `fullText`. */
export function expectMeetingTails(recordId: string, speakers: string[], fullText: string): void {
  if (speakers.length > 0) pending.set(recordId, { speakers: new Set(speakers), fullText });
}

/** Marks one channel's tail as ended; the record's text when it was the last, else null. */
function endTail(recordId: string, speaker: string | null): string | null {
  const entry = pending.get(recordId);
  if (!entry || speaker === null || !entry.speakers.delete(speaker)) return null;
  if (entry.speakers.size > 0) return null;
  pending.delete(recordId);
  return entry.fullText;
}

/** A record whose only tail call failed: no report will come, so it is completed with its text. */
export async function completeWithoutTail(recordId: string, fullText: string): Promise<void> {
  await saveTail(recordId, fullText, [], 'completed');
}

/** A tail call that failed sends no event: it ends here, and may complete the record. */
export async function meetingTailFailed(recordId: string, speaker: string): Promise<void> {
  const finalText = endTail(recordId, speaker);
  if (finalText === null) return;
  await saveTail(recordId, finalText, [], 'completed');
}

async function saveTail(
  recordId: string,
  fullText: string | null,
  segments: TimedSegment[],
  status: string,
): Promise<void> {
  try {
    await invoke('save_tail_segments', { recordId, fullText, segments: segments.map(toCoreSegment) });
    console.log('[App:TailComplete] Saved to DB');
  } catch (error) {
    console.error('[App:TailComplete] save_tail_segments failed:', error);
    return;
  }
  historyStore.updateRecordTail(
    recordId,
    fullText,
    segments.map((segment) => ({ ...segment, id: 0, recordId, idx: 0, isEdited: false })),
    status,
  );
  // The merged rows carry no stored id, so they could not be edited: the open record is read again.
  if (segments.length > 0 && get(currentHistoryRecord)?.id === recordId) await historyStore.getRecord(recordId);
}

export async function handleTailComplete(payload: TailCompletePayload): Promise<void> {
  const { recordId, tailText, fullText, status, speaker } = payload;
  const rawSegments = payload.tailSegments ?? [];
  console.log(
    '[App:TailComplete] recordId:', recordId, 'speaker:', speaker,
    'rawSegments:', rawSegments.length, 'tailText:', tailText?.length ?? 0,
  );
  const meetingText = endTail(recordId, speaker);
  // Another channel's tail is still running: the record is not done yet.
  const shownStatus = speaker !== null && pending.has(recordId) ? 'processing' : status;

  if (rawSegments.length === 0) {
    if (speaker === null) await saveTail(recordId, fullText, [], status);
    else if (meetingText !== null) await saveTail(recordId, meetingText, [], shownStatus);
    return;
  }

  const sentences = splitSegmentsBySentence(rawSegments.map(toPageSegment));
  console.log('[App:TailComplete] After splitSegmentsBySentence:', sentences.length, 'sentence segments');
  let newFullText: string | null;
  if (speaker === null) newFullText = joinTexts(fullText ?? '', tailText ?? '');
  else newFullText = meetingText;
  await saveTail(recordId, newFullText, sentences, shownStatus);
}

export function resetTailsForTests(): void {
  pending.clear();
}
