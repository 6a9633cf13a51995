// How the live transcript is laid out: plain text in stable blocks, or lines per speaker.
import { convertToTraditional } from '../opencc';
import { isSentenceEnd } from '../history/format';
import type { LiveSegment, LiveText } from '../stores/streaming';

export const isChineseLike = (language: string) => language.includes('chinese') || language.includes('minnan');
export const wantsTraditional = (language: string) =>
  language === 'traditional_chinese' || language === 'minnan_traditional';

/** The transcript as shown: converted to Traditional script when asked, one line per sentence for Chinese. */
export function displayText(text: string, language: string): string {
  let shown = wantsTraditional(language) ? convertToTraditional(text) : text;
  if (isChineseLike(language)) {
    shown = shown
      .replace(/([。？])/g, '$1\n')
      .replace(/\n+/g, '\n')
      .trim();
  }
  return shown;
}

/** Sentences of a text, each up to and including its end mark; what follows the last mark is last. */
export function sentencesOf(text: string): string[] {
  const sentences: string[] = [];
  let current = '';
  for (const point of text) {
    current += point;
    if (isSentenceEnd(point)) {
      sentences.push(current);
      current = '';
    }
  }
  if (current) sentences.push(current);
  return sentences;
}

const SENTENCES_PER_BLOCK = 4;

/**
 * The display text cut into blocks that stay the same as the text grows at its end, so that the
 * view only touches the last block: lines for Chinese-like text, a few sentences otherwise.
 */
export function transcriptBlocks(shown: string, chineseLike: boolean): string[] {
  if (!shown) return [];
  if (chineseLike) return shown.split('\n');
  const blocks: string[] = [];
  const sentences = sentencesOf(shown);
  for (let i = 0; i < sentences.length; i += SENTENCES_PER_BLOCK) {
    blocks.push(sentences.slice(i, i + SENTENCES_PER_BLOCK).join('').trim());
  }
  return blocks.filter((block) => block.length > 0);
}

export interface TranscriptLine {
  speaker: string | null;
  text: string;
  time: number;
  channel: 'local' | 'remote' | null;
}

type Names = { local_name: string; remote_name: string };

interface FoldState {
  /** How many lines were finished up to this point. */
  lines: number;
  /** The sentence begun and not yet ended. */
  pending: string;
  time: number;
}

/** Lines folded from segments one at a time; `open` is the line of a sentence still unfinished. */
interface LineFold<S extends FoldState> {
  start(): S;
  step(state: S, segment: LiveSegment, emit: (line: TranscriptLine) => void): void;
  open(state: S): TranscriptLine | null;
}

const sameSegment = (a: LiveSegment, b: LiveSegment) =>
  a.text === b.text && a.start === b.start && (a.speaker ?? null) === (b.speaker ?? null);
const sameLine = (a: TranscriptLine, b: TranscriptLine) =>
  a.text === b.text && a.time === b.time && a.speaker === b.speaker && a.channel === b.channel;

/**
 * Runs a fold over the core's whole segment list at each update, but only from the first segment
 * that differs from the last update: the state after every segment is kept. A line equal to one
 * given before is that same object, so a view keyed on the lines leaves it alone.
 */
function incrementalLines<S extends FoldState>(fold: LineFold<S>) {
  let segments: LiveSegment[] = [];
  let states: S[] = [];
  const lines: TranscriptLine[] = [];
  let openLine: TranscriptLine | null = null;
  return (next: LiveSegment[]): TranscriptLine[] => {
    let same = 0;
    const known = Math.min(segments.length, next.length);
    while (same < known && sameSegment(segments[same], next[same])) same++;
    const state = same > 0 ? { ...states[same - 1] } : fold.start();
    const base = state.lines;
    const replaced = lines.splice(base);
    const emit = (line: TranscriptLine) => {
      const before = replaced[lines.length - base];
      lines.push(before && sameLine(before, line) ? before : line);
    };
    states.length = same;
    for (let i = same; i < next.length; i++) {
      fold.step(state, next[i], emit);
      state.lines = lines.length;
      states.push({ ...state });
    }
    segments = next;
    const open = fold.open(state);
    openLine = open && openLine && sameLine(openLine, open) ? openLine : open;
    return openLine ? [...lines, openLine] : [...lines];
  };
}

/** Adds a code point to the open sentence; a finished non-blank sentence becomes a line. */
function feed(state: FoldState, point: string, finish: (text: string) => void) {
  state.pending += point;
  if (!isSentenceEnd(point)) return;
  if (state.pending.trim()) finish(state.pending);
  state.pending = '';
}

/**
 * One channel of a meeting as lines: the segment texts joined and cut into sentences, each timed
 * by the segment its first character lies in.
 */
function channelFold(name: string, channel: 'local' | 'remote'): LineFold<FoldState> {
  const line = (state: FoldState, text: string): TranscriptLine => ({ speaker: name, text, time: state.time, channel });
  return {
    start: () => ({ lines: 0, pending: '', time: 0 }),
    step(state, segment, emit) {
      const finish = (text: string) => emit(line(state, text));
      for (const point of segment.text) {
        if (state.pending === '') state.time = segment.start;
        feed(state, point, finish);
      }
    },
    open: (state) => (state.pending.trim() ? line(state, state.pending) : null),
  };
}

interface SpeakerState extends FoldState {
  grouped: boolean;
  name: string | null;
  channel: 'local' | 'remote' | null;
  /** The group has shown its name on a line. */
  named: boolean;
}

/** Consecutive segments of one shown speaker form a group; its first sentence carries the name. */
function speakerFold(names: Names): LineFold<SpeakerState> {
  const shownName = (speaker: string | null | undefined) =>
    speaker === 'local' ? names.local_name : speaker === 'remote' ? names.remote_name : speaker ?? null;
  const line = (state: SpeakerState, text: string): TranscriptLine => ({
    speaker: state.named ? null : state.name,
    text,
    time: state.time,
    channel: state.channel,
  });
  const finish = (state: SpeakerState, emit: (line: TranscriptLine) => void) => (text: string) => {
    emit(line(state, text));
    state.named = true;
  };
  return {
    start: () => ({ lines: 0, pending: '', time: 0, grouped: false, name: null, channel: null, named: false }),
    step(state, segment, emit) {
      const name = shownName(segment.speaker);
      if (!state.grouped || name !== state.name) {
        if (state.pending.trim()) finish(state, emit)(state.pending);
        state.grouped = true;
        state.name = name;
        state.channel = segment.speaker === 'local' || segment.speaker === 'remote' ? segment.speaker : null;
        state.time = segment.start;
        state.named = false;
        state.pending = '';
      }
      const done = finish(state, emit);
      for (const point of segment.text) feed(state, point, done);
    },
    open: (state) => (state.pending.trim() ? line(state, state.pending) : null),
  };
}

const sortedByTime = (lines: TranscriptLine[]) => lines.every((line, i) => i === 0 || lines[i - 1].time <= line.time);

/** The remote lines followed by the local ones, sorted by time, equal times in that order. */
function byTime(remote: TranscriptLine[], local: TranscriptLine[]): TranscriptLine[] {
  if (!sortedByTime(remote) || !sortedByTime(local)) {
    const lines = [...remote, ...local];
    return lines.map((line, order) => ({ line, order })).sort((a, b) => a.line.time - b.line.time || a.order - b.order).map((e) => e.line);
  }
  // Each channel is in time order already: merging them is the same stable sort in one pass.
  const merged: TranscriptLine[] = [];
  let r = 0;
  let l = 0;
  while (r < remote.length && l < local.length) merged.push(remote[r].time <= local[l].time ? remote[r++] : local[l++]);
  while (r < remote.length) merged.push(remote[r++]);
  while (l < local.length) merged.push(local[l++]);
  return merged;
}

/** Meeting lines of both channels for a transcript that grows: see `incrementalLines`. */
export function createMeetingLiner(names: Names) {
  const local = incrementalLines(channelFold(names.local_name, 'local'));
  const remote = incrementalLines(channelFold(names.remote_name, 'remote'));
  return (localSegments: LiveSegment[], remoteSegments: LiveSegment[]) => byTime(remote(remoteSegments), local(localSegments));
}

/** Speaker lines for a transcript that grows: see `incrementalLines`. */
export function createSpeakerLiner(names: Names) {
  return incrementalLines(speakerFold(names));
}

export function channelLines(segments: LiveSegment[], name: string, channel: 'local' | 'remote'): TranscriptLine[] {
  return incrementalLines(channelFold(name, channel))(segments);
}

export function meetingLines(local: LiveSegment[], remote: LiveSegment[], names: Names): TranscriptLine[] {
  return createMeetingLiner(names)(local, remote);
}

export function speakerLines(segments: LiveSegment[], names: Names): TranscriptLine[] {
  return createSpeakerLiner(names)(segments);
}

/** "Hotwords: a, b" from the stored hotwords, or null when there are none. */
export function hotwordPrompt(hotwords: string): string | null {
  const trimmed = (hotwords ?? '').trim();
  return trimmed ? `Hotwords: ${trimmed}` : null;
}

/**
 * `transcriptBlocks(displayText(text))` for a text that grows at its end, without going over what
 * is already cut: the blocks before the last complete one are kept with the text they came from,
 * and only what follows is cut (and converted) again. A text that changed before that point is
 * cut whole, as the first time. A live text that says how much of it is as in the one before is
 * read only from there: at hours of text, reading it whole would cost that at every update.
 */
export function createBlockCutter() {
  let prefix = '';
  let stable: string[] = [];
  let key = '';
  let lastSerial = 0;

  return (given: string | LiveText, language: string): string[] => {
    const live = typeof given === 'string' ? null : given;
    const text = () => (live ? live.text : (given as string));
    const follows = live !== null && lastSerial !== 0 && live.serial === lastSerial + 1;
    lastSerial = live ? live.serial : 0;
    const chineseLike = isChineseLike(language);
    const keeps = key === language && ((follows && live.unchanged >= prefix.length) || text().startsWith(prefix));
    if (!keeps) {
      prefix = '';
      stable = [];
      key = language;
    }
    const cut = (part: string) => transcriptBlocks(displayText(part, language), chineseLike);
    const tail = live ? live.from(prefix.length) : text().slice(prefix.length);
    // The raw pieces of the tail that are complete: a Chinese line ends at 。 or ？, a block of the
    // other languages after four sentences. Those are kept for the next update.
    const done = completeLength(tail, chineseLike);
    if (done > 0) {
      stable = stable.concat(cut(tail.slice(0, done)));
      prefix += tail.slice(0, done);
    }
    return stable.concat(cut(tail.slice(done)));
  };
}

const CHINESE_LINE_ENDS = new Set(['。', '？']);

/** Length (UTF-16) of the leading part of `text` made of whole blocks, leaving the last one open. */
function completeLength(text: string, chineseLike: boolean): number {
  let sentences = 0;
  let end = 0;
  let lastEnd = 0;
  let offset = 0;
  for (const point of text) {
    offset += point.length;
    if (chineseLike ? CHINESE_LINE_ENDS.has(point) : isSentenceEnd(point)) {
      sentences++;
      if (chineseLike || sentences % SENTENCES_PER_BLOCK === 0) {
        lastEnd = end;
        end = offset;
      }
    }
  }
  // The last complete block may still be revised by the next pass: only the ones before it count.
  return lastEnd;
}

const CHUNK = 32;

export interface Chunks<T> {
  /** Full chunks, each the same array as at the last update while its items are the same. */
  settled: T[][];
  /** The items after the last full chunk, where the text grows. */
  open: T[];
}

/**
 * Items in chunks of 32: a full chunk is the same array from one update to the next, so a view
 * that keys on it leaves hours of text alone and only walks the open chunk.
 */
export function createChunker<T>() {
  let kept: T[][] = [];
  return (items: T[]): Chunks<T> => {
    const full = Math.floor(Math.max(0, items.length - 1) / CHUNK);
    const settled: T[][] = [];
    for (let i = 0; i < full; i++) {
      const previous = kept[i];
      const start = i * CHUNK;
      const same = previous !== undefined && previous.every((item, j) => item === items[start + j]);
      settled.push(same ? previous : items.slice(start, start + CHUNK));
    }
    kept = settled;
    return { settled, open: items.slice(full * CHUNK) };
  };
}

/** `createBlockCutter` whose blocks come in chunks (`createChunker`). */
export function createChunkedCutter() {
  const cut = createBlockCutter();
  const chunk = createChunker<string>();
  return (text: string | LiveText, language: string): Chunks<string> => chunk(cut(text, language));
}
