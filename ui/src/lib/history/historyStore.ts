// The page-wide history: the list, the one open record and the last search. Every change goes
// through the core's history commands first; the state is then replaced by an updated copy.
import { derived, writable } from 'svelte/store';
import { invoke } from '../../bridge';
import { errorText } from '../errors';
import { showHistoryDetail } from '../navigation';
import { mergeSegmentsByTime } from './format';
import type { HistoryRecordFull, HistoryRecordSummary, HistorySegment, NewRecordFields, NewSegment, SearchResult } from './types';

export interface HistoryState {
  records: HistoryRecordSummary[];
  currentRecord: HistoryRecordFull | null;
  searchResults: SearchResult[];
  isLoading: boolean;
  error: string | null;
  totalCount: number;
}

const initialState = (): HistoryState => ({
  records: [],
  currentRecord: null,
  searchResults: [],
  isLoading: false,
  error: null,
  totalCount: 0,
});

function newId(): string {
  return crypto.randomUUID().toLowerCase();
}

function createHistoryStore() {
  const store = writable<HistoryState>(initialState());
  const { subscribe, update } = store;

  const fail = (error: unknown) => update((state) => ({ ...state, error: errorText(error), isLoading: false }));
  const begin = () => update((state) => ({ ...state, isLoading: true, error: null }));
  const openRecord = (state: HistoryState, id: string) => (state.currentRecord?.id === id ? state.currentRecord : null);
  // A record being opened is read from the click on: its reply travels while the page is built.
  let early: { id: string; reply: Promise<HistoryRecordFull | null> } | null = null;

  async function loadRecords(limit?: number, offset?: number): Promise<void> {
    begin();
    try {
      const args: Record<string, number> = {};
      if (limit !== undefined) args.limit = limit;
      if (offset !== undefined) args.offset = offset;
      const records = await invoke<HistoryRecordSummary[]>('list_history_records', args);
      const totalCount = await invoke<number>('get_history_count');
      update((state) => ({ ...state, records, totalCount, isLoading: false }));
    } catch (error) {
      fail(error);
    }
  }

  return {
    subscribe,
    loadRecords,
    /** Starts reading the record the page is about to open; its next `getRecord` takes this reply. */
    readAhead(id: string): void {
      const reply = invoke<HistoryRecordFull | null>('get_history_record', { id });
      reply.catch(() => {});
      early = { id, reply };
    },
    async getRecord(id: string): Promise<HistoryRecordFull | null> {
      begin();
      const ahead = early?.id === id ? early.reply : null;
      early = null;
      try {
        const record = await (ahead ?? invoke<HistoryRecordFull | null>('get_history_record', { id }));
        update((state) => ({ ...state, currentRecord: record ?? null, isLoading: false }));
        return record ?? null;
      } catch (error) {
        fail(error);
        return null;
      }
    },
    async createRecord(
      fields: NewRecordFields,
      segments: NewSegment[],
      copyAudio = true,
      status = 'completed',
    ): Promise<string | null> {
      const id = newId();
      const record = {
        ...fields,
        id,
        createdAt: new Date().toISOString(),
        audioCopied: false,
        isEdited: false,
        status,
      };
      const rows = segments.map((segment, idx) => ({ isEdited: false, ...segment, id: 0, recordId: id, idx }));
      try {
        await invoke('create_history_record', { record, segments: rows, copyAudio });
      } catch (error) {
        fail(error);
        return null;
      }
      await loadRecords();
      return id;
    },
    async searchRecords(query: string, limit?: number): Promise<SearchResult[]> {
      begin();
      try {
        const args: Record<string, unknown> = { query };
        if (limit !== undefined) args.limit = limit;
        const searchResults = await invoke<SearchResult[]>('search_history_records', args);
        update((state) => ({ ...state, searchResults, isLoading: false }));
        return searchResults;
      } catch (error) {
        fail(error);
        return [];
      }
    },
    async updateRecordText(id: string, fullText: string): Promise<void> {
      try {
        await invoke('update_history_text', { id, fullText });
        update((state) => {
          const open = openRecord(state, id);
          return open ? { ...state, currentRecord: { ...open, fullText, isEdited: true } } : state;
        });
      } catch (error) {
        fail(error);
      }
    },
    async addPin(recordId: string, timeSecs: number, label?: string): Promise<number | null> {
      try {
        const pinId = await invoke<number>('add_history_pin', { recordId, timeSecs, label: label ?? null });
        update((state) => {
          const open = openRecord(state, recordId);
          if (!open) return state;
          const pins = [...open.pins, { id: pinId, recordId, timeSecs, label: label ?? null }].sort(
            (a, b) => a.timeSecs - b.timeSecs,
          );
          return { ...state, currentRecord: { ...open, pins } };
        });
        return pinId;
      } catch (error) {
        fail(error);
        return null;
      }
    },
    async removePin(pinId: number): Promise<void> {
      try {
        await invoke('remove_history_pin', { pinId });
        update((state) =>
          state.currentRecord
            ? { ...state, currentRecord: { ...state.currentRecord, pins: state.currentRecord.pins.filter((p) => p.id !== pinId) } }
            : state,
        );
      } catch (error) {
        fail(error);
      }
    },
    async deleteRecord(id: string): Promise<void> {
      try {
        await invoke('delete_history_record', { id });
        update((state) => ({
          ...state,
          records: state.records.filter((record) => record.id !== id),
          currentRecord: state.currentRecord?.id === id ? null : state.currentRecord,
          totalCount: state.totalCount - 1,
        }));
      } catch (error) {
        fail(error);
      }
    },
    updateRecordTail(id: string, fullText: string | null, segments: HistorySegment[], status: string): void {
      update((state) => {
        const records = state.records.map((record) => (record.id === id ? { ...record, status } : record));
        const open = openRecord(state, id);
        if (!open) return { ...state, records };
        return {
          ...state,
          records,
          currentRecord: {
            ...open,
            fullText: fullText ?? open.fullText,
            status,
            segments: mergeSegmentsByTime(open.segments, segments),
          },
        };
      });
    },
    clearCurrentRecord(): void {
      update((state) => ({ ...state, currentRecord: null }));
    },
    clearSearch(): void {
      update((state) => ({ ...state, searchResults: [] }));
    },
    /** Back to the empty state; for tests. */
    reset(): void {
      store.set(initialState());
    },
  };
}

export const historyStore = createHistoryStore();
export const historyRecords = derived(historyStore, (state) => state.records);
export const currentHistoryRecord = derived(historyStore, (state) => state.currentRecord);

/** Shows a record's page, its read already on its way. */
export function openHistoryRecord(id: string): void {
  historyStore.readAhead(id);
  showHistoryDetail(id);
}
