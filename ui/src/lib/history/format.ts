// Pure helpers on timed text shared by the transcription, history and detail views.

export interface TimedSegment {
  startTime: number;
  endTime: number;
  text: string;
  speaker: string | null;
}

/** m:ss, the minutes not limited to 59. */
export function formatTime(seconds: number): string {
  const whole = Math.max(0, seconds);
  const minutes = Math.floor(whole / 60);
  const rest = Math.floor(whole % 60);
  return `${minutes}:${String(rest).padStart(2, '0')}`;
}

/** Two-digit minutes and seconds ("01:15"), as the live views show a running duration. */
export function formatClock(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  const minutes = Math.floor(whole / 60);
  return `${String(minutes).padStart(2, '0')}:${String(whole % 60).padStart(2, '0')}`;
}

/** How many characters of a record's text the core sends as its list preview. */
export const PREVIEW_CHARACTERS = 100;

/**
 * The list row's text: a preview the core cut at its length ends with "…", cut back to the start
 * of its last word where it has one, so that no word is shown half.
 */
export function listPreview(preview: string): string {
  if ([...preview].length < PREVIEW_CHARACTERS) return preview;
  const lastWord = preview.search(/\s\S*$/);
  return (lastWord > 0 ? preview.slice(0, lastWord).trimEnd() : preview) + '…';
}

export function formatRelativeTime(timestamp: string, now: number = Date.now()): string {
  const difference = now - new Date(timestamp).getTime();
  const minutes = Math.floor(difference / 60_000);
  const hours = Math.floor(difference / 3_600_000);
  const days = Math.floor(difference / 86_400_000);
  if (minutes < 1) return 'Just now';
  if (minutes < 60) return `${minutes}m ago`;
  if (hours < 24) return `${hours}h ago`;
  if (days < 7) return `${days}d ago`;
  return new Date(timestamp).toLocaleDateString();
}

/** Merges two lists sorted by start time; ties go to the first list. */
export function mergeSegmentsByTime<T extends { startTime: number }>(first: T[], second: T[]): T[] {
  const merged: T[] = [];
  let i = 0;
  let j = 0;
  while (i < first.length && j < second.length) {
    if (first[i].startTime <= second[j].startTime) merged.push(first[i++]);
    else merged.push(second[j++]);
  }
  while (i < first.length) merged.push(first[i++]);
  while (j < second.length) merged.push(second[j++]);
  return merged;
}

const SENTENCE_ENDS = new Set(['。', '？', '！', '?', '!', '.']);

export function isSentenceEnd(character: string): boolean {
  return SENTENCE_ENDS.has(character);
}

interface TimedCharacter {
  character: string;
  start: number;
  end: number;
  speaker: string | null;
}

/** Regroups timed segments into one segment per sentence, timing each character evenly. */
export function splitSegmentsBySentence(segments: TimedSegment[]): TimedSegment[];
export function splitSegmentsBySentence(segments: TimedSegment[] | null | undefined): TimedSegment[] | null | undefined;
export function splitSegmentsBySentence(segments: TimedSegment[] | null | undefined) {
  if (!segments || segments.length === 0) return segments;
  const characters: TimedCharacter[] = [];
  for (const segment of segments) {
    const points = Array.from(segment.text ?? '');
    if (points.length === 0) continue;
    const speaker = segment.speaker ?? null;
    if (points.length === 1) {
      characters.push({ character: points[0], start: segment.startTime, end: segment.endTime, speaker });
      continue;
    }
    const step = (segment.endTime - segment.startTime) / points.length;
    points.forEach((character, k) =>
      characters.push({
        character,
        start: segment.startTime + k * step,
        end: segment.startTime + (k + 1) * step,
        speaker,
      }),
    );
  }
  if (characters.length === 0) return segments;

  const sentences: TimedSegment[] = [];
  let run: TimedCharacter[] = [];
  const close = () => {
    if (run.length === 0) return;
    const text = run.map((c) => c.character).join('').trim();
    if (text) {
      sentences.push({ startTime: run[0].start, endTime: run[run.length - 1].end, text, speaker: run[0].speaker });
    }
    run = [];
  };
  for (const character of characters) {
    run.push(character);
    if (isSentenceEnd(character.character)) close();
  }
  close();
  return sentences;
}

/** The core's {start, end, text, speaker} as the pages keep it. */
export function toPageSegment(segment: { start: number; end: number; text: string; speaker?: string | null }): TimedSegment {
  return { startTime: segment.start, endTime: segment.end, text: segment.text, speaker: segment.speaker ?? null };
}

/** Back to the core's form. */
export function toCoreSegment(segment: TimedSegment) {
  return { start: segment.startTime, end: segment.endTime, text: segment.text, speaker: segment.speaker };
}
