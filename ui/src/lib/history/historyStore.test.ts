import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { navigationState } from '../navigation';
import { historyStore, openHistoryRecord } from './historyStore';
import type { HistoryRecordFull } from './types';

let bridge: MockBridge;
const record = (overrides: Partial<HistoryRecordFull> = {}): HistoryRecordFull => ({
  id: 'r1', createdAt: '2026-03-01T09:30:00.000Z', audioPath: '/a.wav', audioCopied: true, durationSecs: 30, language: 'english',
  modelId: 'm', fullText: 'Hello.', isEdited: false, status: 'processing', source: 'recording',
  segments: [
    { id: 1, recordId: 'r1', idx: 0, startTime: 0, endTime: 4, text: 'Hello.', speaker: null, isEdited: false },
    { id: 2, recordId: 'r1', idx: 1, startTime: 10, endTime: 12, text: 'Later.', speaker: null, isEdited: false },
  ],
  pins: [
    { id: 1, recordId: 'r1', timeSecs: 5, label: null },
    { id: 2, recordId: 'r1', timeSecs: 20, label: null },
  ],
  ...overrides,
});

beforeEach(() => historyStore.reset());
afterEach(() => bridge?.uninstall());

describe('historyStore', () => {
  it('creates a record with a fresh id, the segments numbered and the status given, then reloads the list', async () => {
    bridge = installMockBridge({ create_history_record: () => 'ignored', list_history_records: () => [], get_history_count: () => 1 });
    const id = await historyStore.createRecord(
      { audioPath: '/t.wav', durationSecs: 3, language: 'english', modelId: 'm', fullText: 'Hi' },
      [{ startTime: 0, endTime: 1, text: 'Hi', speaker: null, idx: 7 }],
      false,
      'processing',
    );
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    const [sent] = bridge.callsOf('create_history_record');
    expect(sent.copyAudio).toBe(false);
    expect(sent.record).toMatchObject({ id, audioCopied: false, isEdited: false, status: 'processing', fullText: 'Hi' });
    expect(sent.record).not.toHaveProperty('source');
    expect(String((sent.record as { createdAt: string }).createdAt)).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(sent.segments).toEqual([{ startTime: 0, endTime: 1, text: 'Hi', speaker: null, idx: 0, id: 0, recordId: id, isEdited: false }]);
    expect(bridge.callsOf('list_history_records')).toEqual([{}]);
  });

  it('returns null from a refused create, keeps the core words and does not reload', async () => {
    bridge = installMockBridge({ create_history_record: () => { throw new Error('Failed to copy audio: No space left on device'); } });
    expect(await historyStore.createRecord({ audioPath: '', durationSecs: 0, language: '', modelId: '', fullText: '' }, [])).toBeNull();
    expect(get(historyStore).error).toBe('Failed to copy audio: No space left on device');
    expect(bridge.callsOf('list_history_records')).toEqual([]);
  });

  it('keeps the old list when the count fails after the list', async () => {
    bridge = installMockBridge({ list_history_records: () => [{ id: 'a' }], get_history_count: () => 1 });
    await historyStore.loadRecords();
    bridge.handle('list_history_records', () => [{ id: 'b' }]);
    bridge.handle('get_history_count', () => { throw new Error('Failed to count records: locked'); });
    await historyStore.loadRecords();
    expect(get(historyStore).records.map((r) => r.id)).toEqual(['a']);
    expect(get(historyStore).isLoading).toBe(false);
  });

  it('puts a new pin between the pins around its time, and only into the open record', async () => {
    bridge = installMockBridge({ get_history_record: () => record(), add_history_pin: () => 9 });
    await historyStore.getRecord('r1');
    await historyStore.addPin('r1', 12);
    expect(get(historyStore).currentRecord?.pins.map((p) => p.timeSecs)).toEqual([5, 12, 20]);
    expect(await historyStore.addPin('other', 1)).toBe(9);
    expect(get(historyStore).currentRecord?.pins).toHaveLength(3);
  });

  it('deleting the open record clears it and counts down even when it was not listed', async () => {
    bridge = installMockBridge({
      get_history_record: () => record(), delete_history_record: () => null, list_history_records: () => [], get_history_count: () => 60,
    });
    await historyStore.loadRecords();
    await historyStore.getRecord('r1');
    await historyStore.deleteRecord('r1');
    expect(get(historyStore).currentRecord).toBeNull();
    expect(get(historyStore).totalCount).toBe(59);
  });

  it('merges a tail into the open record by time, keeping the text for a null text', async () => {
    bridge = installMockBridge({ get_history_record: () => record(), list_history_records: () => [{ id: 'r1', status: 'processing' }], get_history_count: () => 1 });
    await historyStore.loadRecords();
    await historyStore.getRecord('r1');
    historyStore.updateRecordTail('r1', null, [{ id: 0, recordId: 'r1', idx: 0, startTime: 5, endTime: 6, text: 'Tail.', speaker: 'remote', isEdited: false }], 'completed');
    const open = get(historyStore).currentRecord!;
    expect(open.fullText).toBe('Hello.');
    expect(open.status).toBe('completed');
    expect(open.segments.map((s) => s.text)).toEqual(['Hello.', 'Tail.', 'Later.']);
    expect(get(historyStore).records[0].status).toBe('completed');
  });

  it('reads a record being opened from the click on, once; a later read asks the core again', async () => {
    let text = 'Hello.';
    bridge = installMockBridge({ get_history_record: () => record({ fullText: text }) });
    openHistoryRecord('r1');
    expect(get(navigationState)).toMatchObject({ view: 'history-detail', historyRecordId: 'r1' });
    expect(bridge.callsOf('get_history_record')).toEqual([{ id: 'r1' }]);
    expect((await historyStore.getRecord('r1'))?.fullText).toBe('Hello.');
    expect(bridge.callsOf('get_history_record')).toHaveLength(1);
    expect(get(historyStore).currentRecord?.id).toBe('r1');
    text = 'Edited.';
    expect((await historyStore.getRecord('r1'))?.fullText).toBe('Edited.');
    expect(bridge.callsOf('get_history_record')).toHaveLength(2);
  });

  it('does not give one record the reply read ahead for another', async () => {
    bridge = installMockBridge({ get_history_record: (args) => record({ id: String(args.id) }) });
    historyStore.readAhead('r1');
    expect((await historyStore.getRecord('r2'))?.id).toBe('r2');
    expect(bridge.callsOf('get_history_record')).toEqual([{ id: 'r1' }, { id: 'r2' }]);
  });

  it('shows the core words of a read ahead that failed once the page takes it', async () => {
    bridge = installMockBridge({ get_history_record: () => { throw new Error('Failed to get record: disk I/O error'); } });
    historyStore.readAhead('r1');
    expect(get(historyStore).error).toBeNull();
    expect(await historyStore.getRecord('r1')).toBeNull();
    expect(get(historyStore).error).toBe('Failed to get record: disk I/O error');
    expect(get(historyStore).isLoading).toBe(false);
  });
});
