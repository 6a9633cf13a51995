// Pure helpers of the record page: the model's markup removed, the refined text laid over the
// record's time line, and which segment is playing.
import { joinTexts } from '../textJoin';

const BLOCKS = [
  /<think>[\s\S]*?<\/think>/g,
  /<tool_call>[\s\S]*?<\/tool_call>/g,
  /<tool_response>[\s\S]*?<\/tool_response>/g,
];
const SPECIAL_TOKEN = /<\|[^|]*\|>/g;
const FIXED_TOKENS = /<asr_text>|<tts_pad>|<tts_text_bos>|<tts_text_eod>|<tts_text_bos_single>/g;
const BLANK_TOKEN = /<blank\d+>/g;
const LONE_TAGS = /<\/?think>|<\/?tool_call>|<\/?tool_response>/g;

export function cleanModelTokens(text: string): string {
  let cleaned = text;
  for (const block of BLOCKS) cleaned = cleaned.replace(block, '');
  return cleaned.replace(SPECIAL_TOKEN, '').replace(FIXED_TOKENS, '').replace(BLANK_TOKEN, '').replace(LONE_TAGS, '');
}

export interface SpreadSegment {
  id?: number;
  startTime: number;
  endTime: number;
  text: string;
  speaker: string | null;
}

// Where each segment's slice ends: the share of its text length, halves rounded up, the last
// segment taking the rest.
function shareCuts(textLength: number, lengths: number[]): number[] {
  const total = lengths.reduce((sum, length) => sum + length, 0);
  const cuts: number[] = [];
  let cursor = 0;
  lengths.forEach((length, index) => {
    if (index < lengths.length - 1) cursor += Math.floor((length / total) * textLength + 0.5);
    else cursor = textLength;
    cuts.push(cursor);
  });
  return cuts;
}

const SPACE = /\s/;

// A word starts at `at`: a space before it, none at it.
function isWordStart(text: string, at: number): boolean {
  return at > 0 && at < text.length && SPACE.test(text[at - 1]) && !SPACE.test(text[at]);
}

// Moves each cut (but the last) to the nearest word start no further away than the segment's
// share, so no row ends in half a word; between the neighbouring cuts, so no row is emptied.
// Text without spaces (Chinese, say) keeps its cuts.
function cutsAtWords(text: string, cuts: number[]): number[] {
  const moved = [...cuts];
  for (let index = 0; index < cuts.length - 1; index++) {
    const before = index === 0 ? 0 : moved[index - 1];
    const share = cuts[index] - (index === 0 ? 0 : cuts[index - 1]);
    const low = Math.max(before + 1, cuts[index] - share);
    const high = Math.min(cuts[index + 1] - 1, cuts[index] + share);
    for (let distance = 0; distance <= share; distance++) {
      const back = cuts[index] - distance;
      const ahead = cuts[index] + distance;
      if (back >= low && isWordStart(text, back)) {
        moved[index] = back;
        break;
      }
      if (ahead <= high && isWordStart(text, ahead)) {
        moved[index] = ahead;
        break;
      }
    }
  }
  return moved;
}

function spread<T extends SpreadSegment>(text: string, segments: T[]): T[] {
  const lengths = segments.map((segment) => segment.text.length);
  if (lengths.every((length) => length === 0)) return [];
  const cuts = cutsAtWords(text, shareCuts(text.length, lengths));
  return segments.map((segment, index) => ({ ...segment, text: text.slice(index === 0 ? 0 : cuts[index - 1], cuts[index]) }));
}

function spreadGroup<T extends SpreadSegment>(text: string, group: T[]): T[] {
  if (!text || group.length === 0) return group;
  const spreadOut = spread(text, group);
  return spreadOut.length === 0 ? group : spreadOut;
}

function meetingForm(text: string): { local: string; remote: string } | null {
  if (!text.startsWith('{')) return null;
  try {
    const parsed = JSON.parse(text);
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) && typeof parsed.local === 'string' && typeof parsed.remote === 'string') {
      return { local: parsed.local, remote: parsed.remote };
    }
  } catch {
    // not the two-channel form: spread as one text
  }
  return null;
}

/** The refined text laid over the segments so that the refined view keeps their times. */
export function distributeRefinedText<T extends SpreadSegment>(text: string, segments: T[]): T[] {
  if (!text || segments.length === 0) return [];
  const meeting = meetingForm(text);
  if (!meeting) return spread(text, segments);
  const remote = segments.filter((segment) => segment.speaker === 'remote');
  const local = segments.filter((segment) => segment.speaker !== 'remote');
  const joined = [...spreadGroup(meeting.local, local), ...spreadGroup(meeting.remote, remote)];
  return joined
    .map((segment, order) => ({ segment, order }))
    .sort((a, b) => a.segment.startTime - b.segment.startTime || a.order - b.order)
    .map((entry) => entry.segment);
}

/** The segment playing at `time`: -1 without segments, 0 before the first. */
export function activeIndexAt(segments: { startTime: number }[], time: number): number {
  if (segments.length === 0) return -1;
  if (time < segments[0].startTime) return 0;
  // Binary search: the last segment starting at or before `time`.
  let low = 0;
  let high = segments.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (segments[middle].startTime <= time) low = middle;
    else high = middle - 1;
  }
  return low;
}

/** The segment a seek lands on: none (-1) before the first segment. */
export function segmentAtSeek(segments: { startTime: number }[], time: number): number {
  if (segments.length === 0 || time < segments[0].startTime) return -1;
  return activeIndexAt(segments, time);
}

export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 2];

export function nextRate(rate: number): number {
  const index = PLAYBACK_RATES.indexOf(rate);
  return PLAYBACK_RATES[(index + 1) % PLAYBACK_RATES.length];
}

export function clampTime(time: number, duration: number): number {
  return Math.min(Math.max(0, time), Math.max(0, duration));
}

export function speakerCount(segments: { speaker: string | null }[]): number {
  return new Set(segments.map((segment) => segment.speaker).filter((speaker) => !!speaker)).size;
}

export function speakersLabel(count: number): string {
  return count === 1 ? '1 speaker' : `${count} speakers`;
}

export function formatRecordDate(createdAt: string): string {
  return new Date(createdAt).toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
}

/** The record's text as its segments now say it, in their order. */
export function textOfSegments(segments: { text: string }[]): string {
  return segments.reduce((text, segment) => {
    if (!segment.text) return text;
    return joinTexts(text, segment.text);
  }, '');
}

/**
 * The record's text once segment `index` says `text`: rebuilt from the segments it is made of,
 * which in a meeting record are the local channel's. An edit of the remote channel leaves it.
 */
export function recordTextAfterEdit(
  fullText: string,
  segments: { text: string; speaker: string | null }[],
  index: number,
  text: string,
): string {
  if (segments[index]?.speaker === 'remote') return fullText;
  const edited = segments.map((segment, at) => (at === index ? { ...segment, text } : segment));
  return textOfSegments(edited.filter((segment) => segment.speaker !== 'remote'));
}
