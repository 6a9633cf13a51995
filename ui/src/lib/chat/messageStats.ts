import type { MessageStats } from './chatTypes';

/** One line under an answer: "12 tokens · 1.5s · 8 tok/s · model-name". Numbers as the core sent them. */
export function formatMessageStats(stats: MessageStats): string {
  const parts: string[] = [];
  if (stats.tokenCount !== undefined) parts.push(`${stats.tokenCount} tokens`);
  if (stats.promptChars !== undefined) parts.push(`~${stats.promptChars} prompt chars`);
  if (stats.elapsedSeconds !== undefined) parts.push(`${stats.elapsedSeconds}s`);
  if (stats.tokensPerSecond !== undefined) parts.push(`${stats.tokensPerSecond} tok/s`);
  if (stats.modelPath !== undefined) {
    const last = stats.modelPath.split('/').pop() ?? '';
    const label = last !== '' ? last : stats.modelType;
    if (label) parts.push(label);
  }
  return parts.join(' · ');
}

const NUMBER_FIELDS = ['tokenCount', 'promptChars', 'elapsedSeconds', 'tokensPerSecond'] as const;
const TEXT_FIELDS = ['modelType', 'modelPath'] as const;

/** The statistics an assistant message's stored metadata holds (zeros count; empty texts do not). */
export function statsFromMetadata(metadata: Record<string, unknown>): MessageStats {
  const stats: MessageStats = {};
  for (const field of NUMBER_FIELDS) {
    const value = metadata[field];
    if (typeof value === 'number') stats[field] = value;
  }
  for (const field of TEXT_FIELDS) {
    const value = metadata[field];
    if (typeof value === 'string' && value !== '') stats[field] = value;
  }
  return stats;
}
