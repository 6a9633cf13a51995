import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, mockFileSrc, type MockBridge } from '../../testing/mockBridge';
import {
  chatStore,
  createConversation,
  deleteConversation,
  openConversation,
  renameConversation,
  resetChatStore,
  sendMessage,
  setupChatListeners,
  removeChatListeners,
  toggleTools,
  conversations,
} from './chatStore';
import type { ChatConversationFull, ChatTokenEvent } from './chatTypes';

const CONV = 'c-1';

function stored(overrides: Partial<ChatConversationFull> = {}): ChatConversationFull {
  return { id: CONV, title: 'Trip', modelId: 'qwen', createdAt: 't0', updatedAt: 't0', messages: [], ...overrides };
}

function token(text: string, conversationId = CONV): ChatTokenEvent {
  return { conversationId, token: text, done: false, fullText: null, error: null, tokenCount: null, elapsedSeconds: null, tokensPerSecond: null };
}

function closing(overrides: Partial<ChatTokenEvent> = {}): ChatTokenEvent {
  return { ...token(''), done: true, ...overrides };
}

let bridge: MockBridge;
let conversation: ChatConversationFull;

beforeEach(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  resetChatStore();
  conversation = stored();
  bridge = installMockBridge({
    list_chat_conversations: () => [{ id: CONV, title: 'Trip', modelId: 'qwen', updatedAt: 't1', previewText: 'hi' }],
    get_chat_conversation: ({ id }) => (id === conversation.id ? conversation : null),
    send_chat_message: () => null,
  });
  await setupChatListeners();
  await openConversation(CONV);
});

afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

const state = () => get(chatStore);
const messages = () => state().currentConversation?.messages ?? [];

describe('sending and streaming', () => {
  it('sends the question with the core deciding tokens and temperature, then streams the answer', async () => {
    await sendMessage('Hello?');
    expect(bridge.callsOf('send_chat_message')).toEqual([
      { conversationId: CONV, content: 'Hello?', maxTokens: null, temperature: null, toolsEnabled: false, images: null },
    ]);
    expect(state().isStreaming).toBe(true);
    bridge.emit('chat-token-update', token('Hi'));
    bridge.emit('chat-token-update', token(' there'));
    expect(state().streamingText).toBe('Hi there');

    bridge.emit('chat-token-update', closing({ fullText: 'Hi there!', tokenCount: 3, elapsedSeconds: 0.5, tokensPerSecond: 6 }));
    const answer = messages()[1];
    expect(answer).toMatchObject({ role: 'assistant', content: 'Hi there!', conversationId: CONV });
    expect(state().messageStats[answer.id]).toEqual({ tokenCount: 3, elapsedSeconds: 0.5, tokensPerSecond: 6 });
    expect(state()).toMatchObject({ isStreaming: false, streamingText: '' });
    await vi.waitFor(() => expect(get(conversations)).toHaveLength(1));
  });

  it('uses the received tokens when the closing event has no full text, and records no empty stats', async () => {
    await sendMessage('q');
    bridge.emit('chat-token-update', token('from '));
    bridge.emit('chat-token-update', token('tokens'));
    bridge.emit('chat-token-update', closing({ fullText: '' }));
    const answer = messages()[1];
    expect(answer.content).toBe('from tokens');
    expect(state().messageStats[answer.id]).toBeUndefined();
  });

  it('keeps the question and the conversation usable after a streaming error, showing the core\'s words', async () => {
    await sendMessage('first');
    bridge.emit('chat-token-update', token('partial'));
    bridge.emit('chat-token-update', closing({ error: 'Chat service is not running' }));
    expect(state()).toMatchObject({ isStreaming: false, streamingText: '', lastError: 'Chat service is not running', toolCalls: [] });
    expect(messages().map((m) => [m.content, m.incomplete ?? false])).toEqual([['first', false], ['partial', true]]);

    await sendMessage('second');
    expect(state()).toMatchObject({ isStreaming: true, lastError: null });
    bridge.emit('chat-token-update', closing({ fullText: 'ok' }));
    expect(messages().map((m) => m.content)).toEqual(['first', 'partial', 'second', 'ok']);
  });

  // The part of a cut answer is the page's own: the stored conversation, read again, has none.
  it.each([
    ['what arrived, marked incomplete', false, ['Half an', ' answer'], [['Half an answer', true]]],
    ['without the markup of a call begun', true, ['Let me check ', '<tool_call>{"name":'], [['Let me check', true]]],
    ['nothing when nothing arrived', false, [], []],
  ])('keeps of an answer cut mid-stream %s, until the conversation is opened again', async (_name, tools, tokens, kept) => {
    if (tools) toggleTools();
    await sendMessage('q');
    for (const text of tokens) bridge.emit('chat-token-update', token(text));
    bridge.emit('chat-token-update', closing({ error: 'Stream error: connection reset' }));
    const answers = () => messages().filter((m) => m.role === 'assistant').map((m) => [m.content, m.incomplete ?? false]);
    expect(answers()).toEqual(kept);
    expect(state().lastError).toBe('Stream error: connection reset');
    await openConversation(CONV);
    expect(answers()).toEqual([]);
  });

  it('keeps the question after a failed send and reports the failure text', async () => {
    bridge.handle('send_chat_message', () => {
      throw new Error('Conversation not found');
    });
    await sendMessage('q');
    expect(state()).toMatchObject({ isStreaming: false, lastError: 'Conversation not found' });
    expect(messages().map((m) => m.role)).toEqual(['user']);
  });

  it('ignores a second send while an answer streams', async () => {
    await sendMessage('one');
    await sendMessage('two');
    expect(bridge.callsOf('send_chat_message')).toHaveLength(1);
  });

  it('ignores events of other conversations, yet the awaited answer ending elsewhere ends the wait', async () => {
    await sendMessage('q');
    bridge.emit('chat-token-update', token('stray', 'other'));
    expect(state().streamingText).toBe('');

    conversation = stored({ id: 'c-2', title: 'Other' });
    await openConversation('c-2');
    bridge.emit('chat-token-update', closing({ fullText: 'late answer' }));
    expect(state().isStreaming).toBe(false);
    expect(messages()).toEqual([]);
    await sendMessage('now in c-2');
    expect(bridge.callsOf('send_chat_message').at(-1)).toMatchObject({ conversationId: 'c-2' });
  });

  it('gives a question and an answer in the same millisecond different ids', async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: 1_800_000_000_000 });
    try {
      await sendMessage('q');
      bridge.emit('chat-token-update', closing({ fullText: 'a', tokenCount: 1 }));
    } finally {
      vi.useRealTimers();
    }
    const [question, answer] = messages();
    expect(question.id).not.toBe(answer.id);
    expect(state().messageStats[question.id]).toBeUndefined();
  });

  it('sends pasted images and shows them on the question', async () => {
    await sendMessage('look', undefined, undefined, ['data:image/png;base64,AAAA']);
    expect(bridge.callsOf('send_chat_message')[0].images).toEqual(['data:image/png;base64,AAAA']);
    expect(messages()[0].images).toEqual(['data:image/png;base64,AAAA']);
  });

  it('keeps on the question only the images the core kept, with the reasons of the others', async () => {
    bridge.handle('send_chat_message', () => [
      { image: 1, reason: 'Image 1 is larger than 20 MiB' },
      { image: 3, reason: 'Image 3 is labelled image/jpeg but holds PNG data' },
    ]);
    await sendMessage('look', undefined, undefined, ['data:a', 'data:b', 'data:c']);
    expect(messages()[0].images).toEqual(['data:b']);
    expect(messages()[0].leftOut).toEqual(['Image 1 is larger than 20 MiB', 'Image 3 is labelled image/jpeg but holds PNG data']);
    expect(state().isStreaming).toBe(true);
    expect(state().lastError).toBeNull();
  });

  it('does nothing without an open conversation', async () => {
    resetChatStore();
    await sendMessage('q');
    expect(bridge.callsOf('send_chat_message')).toEqual([]);
  });
});

describe('tool calls', () => {
  const call = '<tool_call>{"name":"execute_command","arguments":{"command":"ls"}}</tool_call>';

  it('with tool use on, hides the markup while streaming and lists the call', async () => {
    toggleTools();
    await sendMessage('list files');
    expect(bridge.callsOf('send_chat_message')[0].toolsEnabled).toBe(true);
    bridge.emit('chat-token-update', token('Checking <tool_call>{"name":'));
    expect(state().streamingText).toBe('Checking');
    bridge.emit('chat-token-update', token('"execute_command","arguments":{"command":"ls"}}</tool_call>'));
    expect(state().toolCalls).toMatchObject([{ name: 'execute_command', arguments: { command: 'ls' } }]);
    bridge.emit('chat-token-update', closing({ fullText: call }));
    expect(messages()[1].content).toBe('');
    expect(state().toolCalls).toHaveLength(1);
  });

  it('with tool use off, keeps the answer as written but still lists its calls', async () => {
    await sendMessage('q');
    bridge.emit('chat-token-update', token(call));
    expect(state().streamingText).toBe(call);
    bridge.emit('chat-token-update', closing({ fullText: call }));
    expect(messages()[1].content).toBe(call);
    expect(state().toolCalls).toHaveLength(1);
  });

  it('opening a stored conversation strips calls from answers; the last answer with calls wins', async () => {
    conversation = stored({
      messages: [
        { id: 1, conversationId: CONV, role: 'assistant', content: 'old <|tool_call>call:first{}<tool_call|>', createdAt: 't' },
        { id: 2, conversationId: CONV, role: 'user', content: 'keep <tool_call>{}</tool_call> as typed', createdAt: 't' },
        { id: 3, conversationId: CONV, role: 'assistant', content: `Sure.${call} Done`, createdAt: 't' },
      ],
    });
    await openConversation(CONV);
    expect(messages().map((m) => m.content)).toEqual(['old', 'keep <tool_call>{}</tool_call> as typed', 'Sure. Done']);
    expect(state().toolCalls.map((c) => c.name)).toEqual(['execute_command']);
  });
});

describe('opening conversations', () => {
  it('reads stats and image paths from metadata and skips metadata that is not JSON', async () => {
    conversation = stored({
      messages: [
        { id: 1, conversationId: CONV, role: 'user', content: 'pic', createdAt: 't', metadata: '{"imagePaths":["/data/chat-images/c-1/1-0.png"]}' },
        { id: 2, conversationId: CONV, role: 'assistant', content: 'a', createdAt: 't', metadata: '{"tokenCount":0,"promptChars":12,"modelType":"","modelPath":"/m/qwen-0.5b"}' },
        { id: 3, conversationId: CONV, role: 'assistant', content: 'b', createdAt: 't', metadata: '{broken' },
        { id: 4, conversationId: CONV, role: 'user', content: 'no pics', createdAt: 't', metadata: '{"imagePaths":[]}' },
      ],
    });
    await openConversation(CONV);
    expect(messages()[0].images).toEqual([mockFileSrc('/data/chat-images/c-1/1-0.png', 'image')]);
    expect(messages()[3].images).toBeUndefined();
    expect(state().messageStats).toEqual({ 2: { tokenCount: 0, promptChars: 12, modelPath: '/m/qwen-0.5b' } });
    expect(state().isLoading).toBe(false);
  });

  it('a failed open keeps the open conversation and ends loading', async () => {
    bridge.handle('get_chat_conversation', () => {
      throw new Error('Failed to get conversation: disk I/O error');
    });
    await openConversation('c-9');
    expect(state()).toMatchObject({ isLoading: false, currentConversation: { id: CONV } });
  });
});

describe('conversation list', () => {
  it('creates, renames (also by title event) and deletes', async () => {
    bridge.handle('create_chat_conversation', ({ id }) => {
      conversation = stored({ id: id as string, title: 'New Chat', modelId: 'default' });
      return null;
    });
    bridge.handle('update_chat_title', () => null);
    bridge.handle('delete_chat_conversation', () => null);

    const id = await createConversation('default');
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(bridge.callsOf('create_chat_conversation')).toEqual([{ id, title: 'New Chat', modelId: 'default' }]);
    expect(state().currentConversation?.id).toBe(id);

    bridge.emit('chat-title-updated', { conversationId: id, title: 'Weekend plans' });
    expect(state().currentConversation?.title).toBe('Weekend plans');
    bridge.emit('chat-title-updated', { conversationId: CONV, title: 'Renamed by core' });
    expect(state().conversations.find((c) => c.id === CONV)?.title).toBe('Renamed by core');

    await renameConversation(id, 'Mine');
    expect(state().currentConversation?.title).toBe('Mine');

    await deleteConversation(id);
    expect(state().currentConversation).toBeNull();
  });

  it('lets a failed rename or delete reach the caller', async () => {
    bridge.handle('update_chat_title', () => {
      throw new Error('Failed to update title: locked');
    });
    await expect(renameConversation(CONV, 'x')).rejects.toThrow('Failed to update title: locked');
    expect(state().currentConversation?.title).toBe('Trip');
  });

  it('removing the listeners ends a streaming answer', async () => {
    await sendMessage('q');
    removeChatListeners();
    expect(bridge.listenerCount('chat-token-update')).toBe(0);
    expect(state()).toMatchObject({ isStreaming: false, streamingText: '' });
  });
});
