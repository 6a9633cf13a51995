// How the live transcript is laid out: plain text in stable blocks, or lines per speaker.
import { convertToTraditional } from '../opencc';
import { isSentenceEnd } from '../history/format';
import type { LiveSegment } from '../stores/streaming';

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

/** One channel of a meeting as lines, each timed by the segment it starts in. */
export function channelLines(segments: LiveSegment[], name: string, channel: 'local' | 'remote'): TranscriptLine[] {
  let joined = '';
  const starts: { offset: number; start: number }[] = [];
  for (const segment of segments) {
    starts.push({ offset: joined.length, start: segment.start });
    joined += segment.text;
  }
  if (!joined.trim()) return [];
  const lines: TranscriptLine[] = [];
  let position = 0;
  let next = 0;
  let time = 0;
  for (const sentence of sentencesOf(joined)) {
    // Both run forwards: the segment a sentence starts in is found by moving one cursor.
    while (next < starts.length && starts[next].offset <= position) time = starts[next++].start;
    if (sentence.trim()) lines.push({ speaker: name, text: sentence, time, channel });
    position += sentence.length;
  }
  return lines;
}

export function meetingLines(
  local: LiveSegment[],
  remote: LiveSegment[],
  names: { local_name: string; remote_name: string },
): TranscriptLine[] {
  const lines = [...channelLines(remote, names.remote_name, 'remote'), ...channelLines(local, names.local_name, 'local')];
  return lines.map((line, order) => ({ line, order })).sort((a, b) => a.line.time - b.line.time || a.order - b.order).map((e) => e.line);
}

export function speakerLines(segments: LiveSegment[], names: { local_name: string; remote_name: string }): TranscriptLine[] {
  const shownName = (speaker: string | null | undefined) =>
    speaker === 'local' ? names.local_name : speaker === 'remote' ? names.remote_name : speaker ?? null;
  const groups: { name: string | null; text: string; channel: 'local' | 'remote' | null; time: number }[] = [];
  for (const segment of segments) {
    const name = shownName(segment.speaker);
    const last = groups[groups.length - 1];
    if (last && last.name === name) last.text += segment.text;
    else
      groups.push({
        name,
        text: segment.text,
        channel: segment.speaker === 'local' || segment.speaker === 'remote' ? segment.speaker : null,
        time: segment.start,
      });
  }
  const lines: TranscriptLine[] = [];
  for (const group of groups) {
    const sentences = sentencesOf(group.text).filter((sentence) => sentence.trim());
    sentences.forEach((text, index) =>
      lines.push({ speaker: index === 0 ? group.name : null, text, time: group.time, channel: group.channel }),
    );
  }
  return lines;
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
 * cut whole, as the first time.
 */
export function createBlockCutter() {
  let prefix = '';
  let stable: string[] = [];
  let key = '';

  return (text: string, language: string): string[] => {
    const chineseLike = isChineseLike(language);
    if (key !== language || !text.startsWith(prefix)) {
      prefix = '';
      stable = [];
      key = language;
    }
    const cut = (part: string) => transcriptBlocks(displayText(part, language), chineseLike);
    const tail = text.slice(prefix.length);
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

/**
 * Blocks in chunks of 32: a full chunk is the same array from one update to the next, so a view
 * that keys on it leaves hours of text alone and only walks the open chunk.
 */
export function createChunkedCutter() {
  const cut = createBlockCutter();
  let chunks: string[][] = [];
  return (text: string, language: string): string[][] => {
    const blocks = cut(text, language);
    const full = Math.floor(Math.max(0, blocks.length - 1) / CHUNK);
    const kept: string[][] = [];
    for (let i = 0; i < full; i++) {
      const previous = chunks[i];
      const start = i * CHUNK;
      const same = previous && previous.length === CHUNK && previous.every((block, j) => block === blocks[start + j]);
      kept.push(same ? previous : blocks.slice(start, start + CHUNK));
    }
    chunks = kept;
    return [...kept, blocks.slice(full * CHUNK)];
  };
}
