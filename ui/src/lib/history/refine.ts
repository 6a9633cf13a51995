// Refinement of stored records as the pages follow it: why the last refine of a record gave
// nothing, in the core's words, kept until a refine of that record succeeds (a run may end before
// its record's page is open), and the one way to start a refine. Kept for the page's life.
import { writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';
import { errorText } from '../errors';

export interface ProcessUpdateEvent {
  recordId: string;
  mode: string;
  token: string;
  done: boolean;
  fullText: string | null;
  error?: string | null;
}

export interface RefineState {
  /** Record id → why its last refine gave nothing. */
  failures: Record<string, string>;
  /** Records whose refine has been started and has not ended yet. */
  running: Record<string, true>;
}

export const refines = writable<RefineState>({ failures: {}, running: {} });

let watching: Promise<UnlistenFn> | null = null;

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  const { [id]: _gone, ...rest } = map;
  return rest;
}

function onUpdate(event: ProcessUpdateEvent): void {
  if (event.mode !== 'refine' || !event.done) return;
  const id = event.recordId;
  refines.update(({ failures, running }) => {
    if (event.fullText) return { failures: without(failures, id), running: without(running, id) };
    if (event.error) return { failures: { ...failures, [id]: event.error }, running: without(running, id) };
    return { failures, running: without(running, id) };
  });
}

/** Starts following the ends of refine runs; later calls reuse the first listener. */
export async function watchRefines(): Promise<void> {
  watching ??= listen<ProcessUpdateEvent>('process-update', onUpdate);
  await watching;
}

/** Has the core refine the record; a refusal is kept as its failure. */
export async function refineRecord(recordId: string): Promise<void> {
  await watchRefines();
  refines.update((state) => ({ ...state, running: { ...state.running, [recordId]: true } }));
  try {
    await invoke('process_record', { recordId, mode: 'refine' });
  } catch (error) {
    console.error('[autoRefine] failed:', error);
    refines.update(({ failures, running }) => ({
      failures: { ...failures, [recordId]: errorText(error) },
      running: without(running, recordId),
    }));
  }
}

/** Back to the state of a fresh page; for tests. */
export async function resetRefinesForTests(): Promise<void> {
  const stop = watching;
  watching = null;
  if (stop) (await stop)();
  refines.set({ failures: {}, running: {} });
}
