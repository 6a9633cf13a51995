// Why a saved record has no transcript, in the core's words: a recording whose transcription
// failed is kept for its audio, and its page says what happened. Kept for the page's life.
import { writable } from 'svelte/store';

export const transcriptionFailures = writable<Record<string, string>>({});

export function noteTranscriptionFailure(recordId: string, error: string): void {
  transcriptionFailures.update((failures) => ({ ...failures, [recordId]: error }));
}
