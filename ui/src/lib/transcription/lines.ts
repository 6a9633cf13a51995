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
