// How the live transcript is laid out: plain text in stable blocks, or lines per speaker.
import { unchangedItems } from '../../bridge';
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

const SENTENCES_PER_BLOCK = 4;
/**
 * Text without sentence ends (some languages and models write none) would stay one block that
 * grows and is laid out again at every update: a block is also closed at the first blank after
 * this many non-blank characters, or right there at twice as many when no blank comes.
 */
const BLOCK_LENGTH = 300;
const CHINESE_LINE_ENDS = new Set(['。', '？']);
const isBlank = (point: string) => point.trim() === '';

/**
 * Where the blocks of `text` end (UTF-16 offsets, each just after the block's last character); the
 * text after the last end is the open block. A Chinese-like line ends at 。, ？ or a line break, a
 * block of the other languages after four sentences; either also by length. Only non-blank
 * characters are counted, so the raw text and its display form (line breaks added, blanks
 * trimmed) are cut at the same characters.
 */
function blockEnds(text: string, chineseLike: boolean): number[] {
  const ends: number[] = [];
  let sentences = 0;
  let length = 0;
  let offset = 0;
  for (const point of text) {
    offset += point.length;
    const blank = isBlank(point);
    if (!blank) length++;
    const sentenceEnd = chineseLike ? CHINESE_LINE_ENDS.has(point) || point === '\n' : isSentenceEnd(point);
    if (sentenceEnd) sentences++;
    const full = chineseLike ? sentenceEnd : sentences === SENTENCES_PER_BLOCK;
    if (full || (blank && length >= BLOCK_LENGTH) || length >= 2 * BLOCK_LENGTH) {
      ends.push(offset);
      sentences = 0;
      length = 0;
    }
  }
  return ends;
}

const piecesAt = (text: string, ends: number[]) => {
  const pieces = ends.map((end, i) => text.slice(i ? ends[i - 1] : 0, end));
  pieces.push(text.slice(ends.length ? ends[ends.length - 1] : 0));
  return pieces;
};

/**
 * The display text cut into blocks that stay the same as the text grows at its end, so that the
 * view only touches the last block: lines for Chinese-like text, a few sentences otherwise, and
 * no block much longer than BLOCK_LENGTH.
 */
export function transcriptBlocks(shown: string, chineseLike: boolean): string[] {
  if (!shown) return [];
  if (chineseLike) {
    return shown.split('\n').flatMap((line) => {
      const pieces = piecesAt(line, blockEnds(line, true));
      return pieces.length > 1 && pieces[pieces.length - 1] === '' ? pieces.slice(0, -1) : pieces;
    });
  }
  return piecesAt(shown, blockEnds(shown, false))
    .map((block) => block.trim())
    .filter((block) => block.length > 0);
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
  a === b || (a.text === b.text && a.start === b.start && (a.speaker ?? null) === (b.speaker ?? null));
const sameLine = (a: TranscriptLine, b: TranscriptLine) =>
  a.text === b.text && a.time === b.time && a.speaker === b.speaker && a.channel === b.channel;

const TAIL = 64;
const CHECKPOINT = 64;

/**
 * A liner's answer to an update: all its lines, and the first place where they may differ from
 * its answer before (the lines before it are those very objects). `all` is the liner's own list,
 * changed by its next update: read it before that.
 */
export interface LinesUpdate {
  all: readonly TranscriptLine[];
  from: number;
}

/**
 * Runs a fold over the core's whole segment list at each update, but only from the first segment
 * that differs from the last update: the state after each of the last TAIL segments is kept, where
 * updates redo words, and after every CHECKPOINT-th segment before them, from which an earlier
 * change is folded again. A state kept after every segment held an object and a string for each
 * word of hours of text. A line equal to one given before is that same object, so a view keyed on
 * the lines leaves it alone.
 */
function incrementalLines<S extends FoldState>(fold: LineFold<S>) {
  let segments: LiveSegment[] = [];
  // The state after segment i, or undefined where none is kept.
  const states: (S | undefined)[] = [];
  // The finished lines, then the line of the sentence still open, if any.
  const shown: TranscriptLine[] = [];
  let finished = 0;
  return (next: LiveSegment[]): LinesUpdate => {
    // A list the bridge rebuilt from the last one says how far it is the same: no need to walk it.
    const known = Math.min(segments.length, next.length);
    let same = Math.min(known, unchangedItems(next, segments));
    while (same < known && sameSegment(segments[same], next[same])) same++;
    let resume = same;
    while (resume > 0 && states[resume - 1] === undefined) resume--;
    const kept = resume > 0 ? states[resume - 1] : undefined;
    const state = kept ? { ...kept } : fold.start();
    const base = state.lines;
    const replaced = shown.splice(base);
    let count = base;
    const emit = (line: TranscriptLine) => {
      const before = count < finished ? replaced[count - base] : undefined;
      shown.push(before && sameLine(before, line) ? before : line);
      count++;
    };
    states.length = resume;
    for (let i = resume; i < next.length; i++) {
      fold.step(state, next[i], emit);
      state.lines = count;
      states.push({ ...state });
      const old = i - TAIL;
      if (old >= 0 && (old + 1) % CHECKPOINT !== 0) states[old] = undefined;
    }
    segments = next;
    const open = fold.open(state);
    const openBefore = finished >= base ? replaced[finished - base] : undefined;
    finished = count;
    if (open) shown.push(openBefore && sameLine(openBefore, open) ? openBefore : open);
    return { all: shown, from: base };
  };
}

/**
 * Adds a segment's text to the open sentence; a finished non-blank sentence becomes a line.
 * `begin` is told before the first character of a sentence. The text goes in by pieces, not a
 * character at a time: a string grown by characters is held as a chain of as many parts.
 */
function feed(state: FoldState, text: string, begin: () => void, finish: (text: string) => void) {
  let from = 0;
  let at = 0;
  for (const point of text) {
    if (state.pending === '' && at === from) begin();
    at += point.length;
    if (!isSentenceEnd(point)) continue;
    const sentence = state.pending + text.slice(from, at);
    if (sentence.trim()) finish(sentence);
    state.pending = '';
    from = at;
  }
  if (at > from) state.pending += text.slice(from);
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
      feed(state, segment.text, () => (state.time = segment.start), (text) => emit(line(state, text)));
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
      feed(state, segment.text, () => {}, finish(state, emit));
    },
    open: (state) => (state.pending.trim() ? line(state, state.pending) : null),
  };
}

const sortedFrom = (lines: readonly TranscriptLine[], from: number) => {
  for (let i = Math.max(1, from); i < lines.length; i++) if (lines[i - 1].time > lines[i].time) return false;
  return true;
};

/**
 * Meeting lines of both channels for a transcript that grows, the remote lines followed by the
 * local ones sorted by time, equal times in that order. Each channel is in time order, so the two
 * are merged; the merge is kept, and redone only from where it first met a line that changed.
 */
export function createMeetingLiner(names: Names) {
  const local = incrementalLines(channelFold(names.local_name, 'local'));
  const remote = incrementalLines(channelFold(names.remote_name, 'remote'));
  const merged: TranscriptLine[] = [];
  // For every merged place: how many remote and local lines come before it.
  const remoteBefore: number[] = [];
  const localBefore: number[] = [];
  // Where each channel's lines went in the merge.
  const remoteAt: number[] = [];
  const localAt: number[] = [];
  let sorted = { remote: true, local: true };
  return (localSegments: LiveSegment[], remoteSegments: LiveSegment[]): LinesUpdate => {
    const r = remote(remoteSegments);
    const l = local(localSegments);
    // What is kept comes from a merge, not from a sort, while both channels were in order.
    const merging = sorted.remote && sorted.local;
    const inOrder = (update: LinesUpdate, before: boolean) => sortedFrom(update.all, before ? update.from : 0);
    sorted = { remote: inOrder(r, sorted.remote), local: inOrder(l, sorted.local) };
    if (!sorted.remote || !sorted.local) {
      // Out of order: a stable sort of both, from scratch.
      const lines = [...r.all, ...l.all];
      const all = lines.map((line, order) => ({ line, order })).sort((a, b) => a.line.time - b.line.time || a.order - b.order).map((e) => e.line);
      merged.length = remoteBefore.length = localBefore.length = remoteAt.length = localAt.length = 0;
      merged.push(...all);
      return { all: merged, from: 0 };
    }
    // The merge decides as before while both channels' next lines are ones it met before.
    const upTo = (at: number[], from: number) => (from === 0 ? 0 : at[from - 1] + 1);
    const keep = merging ? Math.min(merged.length, upTo(remoteAt, r.from), upTo(localAt, l.from)) : 0;
    let ri = keep === 0 ? 0 : keep < merged.length ? remoteBefore[keep] : remoteAt.length;
    let li = keep === 0 ? 0 : keep < merged.length ? localBefore[keep] : localAt.length;
    merged.length = remoteBefore.length = localBefore.length = keep;
    remoteAt.length = ri;
    localAt.length = li;
    const take = (fromRemote: boolean) => {
      remoteBefore.push(ri);
      localBefore.push(li);
      (fromRemote ? remoteAt : localAt).push(merged.length);
      merged.push(fromRemote ? r.all[ri++] : l.all[li++]);
    };
    while (ri < r.all.length || li < l.all.length) {
      take(li === l.all.length || (ri < r.all.length && r.all[ri].time <= l.all[li].time));
    }
    return { all: merged, from: keep };
  };
}

/** Speaker lines for a transcript that grows: see `incrementalLines`. */
export function createSpeakerLiner(names: Names) {
  return incrementalLines(speakerFold(names));
}

export function channelLines(segments: LiveSegment[], name: string, channel: 'local' | 'remote'): TranscriptLine[] {
  return [...incrementalLines(channelFold(name, channel))(segments).all];
}

export function meetingLines(local: LiveSegment[], remote: LiveSegment[], names: Names): TranscriptLine[] {
  return [...createMeetingLiner(names)(local, remote).all];
}

export function speakerLines(segments: LiveSegment[], names: Names): TranscriptLine[] {
  return [...createSpeakerLiner(names)(segments).all];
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
 * `kept` says how many leading blocks are those of the answer before.
 */
function blockCutter() {
  let prefix = '';
  let stable: string[] = [];
  let key = '';
  let lastSerial = 0;

  return (given: string | LiveText, language: string): { blocks: string[]; kept: number } => {
    const live = typeof given === 'string' ? null : given;
    // Read only when needed: a live text that follows is not read whole.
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
    // The raw pieces of the tail that are complete (see blockEnds) are kept for the next update.
    const done = completeLength(tail, chineseLike);
    const kept = stable.length;
    if (done > 0) {
      stable = stable.concat(cut(tail.slice(0, done)));
      prefix += tail.slice(0, done);
    }
    return { blocks: stable.concat(cut(tail.slice(done))), kept };
  };
}

/** Length (UTF-16) of the leading part of `text` made of whole blocks, leaving the last one open. */
function completeLength(text: string, chineseLike: boolean): number {
  const ends = blockEnds(text, chineseLike);
  // The last complete block may still be revised by the next pass: only the ones before it count.
  return ends.length > 1 ? ends[ends.length - 2] : 0;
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
 * that keys on it leaves hours of text alone and only walks the open chunk. `from` says that the
 * items before it are those of the last call: their chunks are taken as they are, unread.
 */
export function createChunker<T>() {
  let kept: T[][] = [];
  return (items: readonly T[], from = 0): Chunks<T> => {
    const full = Math.floor(Math.max(0, items.length - 1) / CHUNK);
    const settled: T[][] = [];
    for (let i = 0; i < full; i++) {
      const previous = kept[i];
      const start = i * CHUNK;
      const same =
        previous !== undefined && (start + CHUNK <= from || previous.every((item, j) => item === items[start + j]));
      settled.push(same ? previous : items.slice(start, start + CHUNK));
    }
    kept = settled;
    return { settled, open: items.slice(full * CHUNK) };
  };
}

/** The blocks of `blockCutter` in chunks (`createChunker`); the blocks it kept are not read again. */
export function createChunkedCutter() {
  const cut = blockCutter();
  const chunk = createChunker<string>();
  return (text: string | LiveText, language: string): Chunks<string> => {
    const { blocks, kept } = cut(text, language);
    return chunk(blocks, kept);
  };
}
