// The page stores change only once the core has done what was asked: a command that fails leaves
// them as they were, so that the views do not show a change the database does not have.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../testing/mockBridge';
import { chatStore, deleteConversation, loadConversations, openConversation, resetChatStore } from './chat/chatStore';
import { historyStore } from './history/historyStore';

let bridge: MockBridge;
const REFUSAL = 'database is locked';
const conversation = { id: 'c1', title: 'Plans', modelId: 'm', createdAt: '2026-03-01T09:30:00.000Z', updatedAt: '2026-03-01T09:30:00.000Z' };
const record = {
  id: 'r1', createdAt: '2026-03-01T09:30:00.000Z', audioPath: '/a.wav', audioCopied: true, durationSecs: 30, language: 'english',
  modelId: 'm', fullText: 'Hello.', isEdited: false, status: 'completed', source: 'recording',
  segments: [{ id: 1, recordId: 'r1', idx: 0, startTime: 0, endTime: 4, text: 'Hello.', speaker: null, isEdited: false }],
  pins: [{ id: 7, recordId: 'r1', timeSecs: 5, label: null }],
};

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  historyStore.reset();
  resetChatStore();
  bridge = installMockBridge({
    list_history_records: () => [{ id: 'r1', createdAt: record.createdAt, durationSecs: 30, language: 'english', previewText: 'Hello.', status: 'completed', source: 'recording' }],
    get_history_count: () => 1,
    get_history_record: () => record,
    list_chat_conversations: () => [conversation],
    get_chat_conversation: () => ({ ...conversation, messages: [] }),
  });
  await historyStore.loadRecords();
  await historyStore.getRecord('r1');
  await loadConversations();
  await openConversation('c1');
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

it.each([
  ['chatStore.deleteConversation', 'delete_chat_conversation', () => deleteConversation('c1')],
  ['historyStore.updateRecordText', 'update_history_text', () => historyStore.updateRecordText('r1', 'Changed.')],
  ['historyStore.removePin', 'remove_history_pin', () => historyStore.removePin(7)],
  ['historyStore.deleteRecord', 'delete_history_record', () => historyStore.deleteRecord('r1')],
])('%s that the core refuses leaves the store as it was', async (_name, command, change) => {
  const history = get(historyStore);
  const chat = get(chatStore);
  bridge.handle(command, () => {
    throw new Error(REFUSAL);
  });
  await change().catch((error: Error) => expect(error.message).toBe(REFUSAL));
  expect(bridge.callsOf(command)).toHaveLength(1);
  // The history store keeps the refusal's text, and nothing else changes.
  expect(get(historyStore)).toEqual({ ...history, error: command === 'delete_chat_conversation' ? history.error : REFUSAL });
  expect(get(chatStore)).toEqual(chat);
});
