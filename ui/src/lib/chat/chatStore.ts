import { get, readable, writable, type Readable } from 'svelte/store';
import { convertFileSrc, invoke, listen, type UnlistenFn } from '../../bridge';
import type {
  ChatConversationFull,
  ChatConversationSummary,
  ChatMessage,
  ChatTitleEvent,
  ChatTokenEvent,
  LeftOutImage,
  MessageStats,
} from './chatTypes';
import { errorText } from '../errors';
import { statsFromMetadata } from './messageStats';
import { parseToolCalls, stripToolCalls, type ToolCall } from './toolCalls';

export interface ChatState {
  conversations: ChatConversationSummary[];
  currentConversation: ChatConversationFull | null;
  streamingText: string;
  isStreaming: boolean;
  isLoading: boolean;
  messageStats: Record<number, MessageStats>;
  lastError: string | null;
  toolCalls: ToolCall[];
  toolsEnabled: boolean;
}

function initialState(): ChatState {
  return {
    conversations: [],
    currentConversation: null,
    streamingText: '',
    isStreaming: false,
    isLoading: false,
    messageStats: {},
    lastError: null,
    toolCalls: [],
    toolsEnabled: false,
  };
}

const state = writable<ChatState>(initialState());

// The text received for the answer on its way; shared by all conversations, emptied by each send.
let received = '';
// The conversation whose answer is awaited. Its closing event ends the wait even when the user has
// opened another conversation meanwhile; otherwise the page would stay "streaming" for good.
let streamingConversationId: string | null = null;
let unlisteners: UnlistenFn[] = [];
let lastMessageId = 0;

// Messages the page appends are keyed by the time in milliseconds; two in the same millisecond
// (a question and a quick failure) must still get different keys.
function newMessageId(): number {
  lastMessageId = Math.max(Date.now(), lastMessageId + 1);
  return lastMessageId;
}

function appendMessage(s: ChatState, message: ChatMessage): ChatConversationFull | null {
  if (!s.currentConversation) return null;
  return { ...s.currentConversation, messages: [...s.currentConversation.messages, message] };
}

// The sent message shows only the images the core kept, and why the others were left out.
function leaveOut(s: ChatState, id: number, leftOut: LeftOutImage[]): Partial<ChatState> {
  if (!s.currentConversation) return {};
  const refused = new Set(leftOut.map((image) => image.image));
  const messages = s.currentConversation.messages.map((m) => {
    if (m.id !== id) return m;
    const images = (m.images ?? []).filter((_, i) => !refused.has(i + 1));
    return { ...m, images: images.length > 0 ? images : undefined, leftOut: leftOut.map((image) => image.reason) };
  });
  return { currentConversation: { ...s.currentConversation, messages } };
}

function renamed(s: ChatState, id: string, title: string): Partial<ChatState> {
  return {
    conversations: s.conversations.map((c) => (c.id === id ? { ...c, title } : c)),
    currentConversation:
      s.currentConversation?.id === id ? { ...s.currentConversation, title } : s.currentConversation,
  };
}

function patch(change: Partial<ChatState> | ((s: ChatState) => Partial<ChatState>)): void {
  state.update((s) => ({ ...s, ...(typeof change === 'function' ? change(s) : change) }));
}

function onToken(event: ChatTokenEvent): void {
  const s = get(state);
  if (event.conversationId !== s.currentConversation?.id) {
    if (event.done && event.conversationId === streamingConversationId) {
      streamingConversationId = null;
      received = '';
      patch({ isStreaming: false, streamingText: '', toolCalls: [] });
    }
    return;
  }
  if (!event.done) {
    received += event.token;
    if (s.toolsEnabled) {
      const calls = parseToolCalls(received);
      if (calls.length > 0) console.log('[Tool] Parsed tool calls:', calls);
      patch({ toolCalls: calls, streamingText: stripToolCalls(received) });
    } else {
      patch({ streamingText: received });
    }
    return;
  }
  streamingConversationId = null;
  if (event.error) {
    console.error('[Chat] Streaming error:', event.error);
    // What arrived stays in view, marked, until the conversation is opened again.
    const partial = s.toolsEnabled ? stripToolCalls(received) : received;
    received = '';
    const error = event.error;
    patch((cur) => ({
      currentConversation:
        partial.trim() === ''
          ? cur.currentConversation
          : appendMessage(cur, {
              id: newMessageId(),
              conversationId: event.conversationId,
              role: 'assistant',
              content: partial,
              createdAt: new Date().toISOString(),
              incomplete: true,
            }),
      isStreaming: false,
      streamingText: '',
      lastError: error,
      toolCalls: [],
    }));
    return;
  }
  const finalText = event.fullText ? event.fullText : received;
  received = '';
  const id = newMessageId();
  const stats: MessageStats = {};
  if (event.tokenCount !== null && event.tokenCount !== undefined) stats.tokenCount = event.tokenCount;
  if (event.elapsedSeconds !== null && event.elapsedSeconds !== undefined) stats.elapsedSeconds = event.elapsedSeconds;
  if (event.tokensPerSecond !== null && event.tokensPerSecond !== undefined) stats.tokensPerSecond = event.tokensPerSecond;
  patch((cur) => ({
    toolCalls: parseToolCalls(finalText),
    currentConversation: appendMessage(cur, {
      id,
      conversationId: event.conversationId,
      role: 'assistant',
      content: cur.toolsEnabled ? stripToolCalls(finalText) : finalText,
      createdAt: new Date().toISOString(),
    }),
    messageStats: Object.keys(stats).length > 0 ? { ...cur.messageStats, [id]: stats } : cur.messageStats,
    isStreaming: false,
    streamingText: '',
  }));
  void loadConversations();
}

function onTitle(event: ChatTitleEvent): void {
  patch((s) => renamed(s, event.conversationId, event.title));
}

export function toggleTools(): void {
  patch((s) => ({ toolsEnabled: !s.toolsEnabled }));
}

export async function setupChatListeners(): Promise<void> {
  unlisteners.push(await listen<ChatTokenEvent>('chat-token-update', onToken));
  unlisteners.push(await listen<ChatTitleEvent>('chat-title-updated', onTitle));
}

export function removeChatListeners(): void {
  for (const stop of unlisteners) stop();
  unlisteners = [];
  received = '';
  streamingConversationId = null;
  patch({ isStreaming: false, streamingText: '', toolCalls: [] });
}

export async function loadConversations(): Promise<void> {
  try {
    const list = await invoke<ChatConversationSummary[]>('list_chat_conversations', { limit: 50, offset: 0 });
    patch({ conversations: list ?? [] });
  } catch (error) {
    console.error('[Chat] Failed to load conversations:', error);
  }
}

function parseMetadata(text: string | null | undefined): Record<string, unknown> | null {
  if (!text) return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === 'object' && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

export async function openConversation(id: string): Promise<void> {
  patch({ isLoading: true });
  try {
    const reply = await invoke<ChatConversationFull | null>('get_chat_conversation', { id });
    const stats: Record<number, MessageStats> = {};
    let calls: ToolCall[] = [];
    const messages = (reply?.messages ?? []).map((stored) => {
      const message: ChatMessage = { ...stored };
      const metadata = parseMetadata(message.metadata);
      if (metadata && message.role === 'user') {
        const paths = metadata.imagePaths;
        if (Array.isArray(paths) && paths.length > 0) {
          message.images = paths.filter((p) => typeof p === 'string').map((p) => convertFileSrc(p, 'image'));
        }
      } else if (metadata && message.role === 'assistant') {
        stats[message.id] = statsFromMetadata(metadata);
      }
      if (message.role === 'assistant') {
        const found = parseToolCalls(message.content);
        if (found.length > 0) {
          calls = found;
          message.content = stripToolCalls(message.content);
        }
      }
      return message;
    });
    patch({
      currentConversation: reply ? { ...reply, messages } : null,
      isLoading: false,
      streamingText: '',
      messageStats: stats,
      toolCalls: calls,
    });
  } catch (error) {
    console.error('[Chat] Failed to open conversation:', error);
    patch({ isLoading: false });
  }
}

export async function createConversation(modelId: string): Promise<string> {
  const id = crypto.randomUUID();
  await invoke('create_chat_conversation', { id, title: 'New Chat', modelId });
  await loadConversations();
  await openConversation(id);
  return id;
}

export async function deleteConversation(id: string): Promise<void> {
  await invoke('delete_chat_conversation', { id });
  patch((s) => ({
    conversations: s.conversations.filter((c) => c.id !== id),
    currentConversation: s.currentConversation?.id === id ? null : s.currentConversation,
  }));
}

export async function renameConversation(id: string, title: string): Promise<void> {
  await invoke('update_chat_title', { id, title });
  patch((s) => renamed(s, id, title));
}

export async function sendMessage(
  content: string,
  maxTokens?: number,
  temperature?: number,
  images: string[] = [],
): Promise<void> {
  const s = get(state);
  const conversation = s.currentConversation;
  if (!conversation || s.isStreaming) return;
  const message: ChatMessage = {
    id: newMessageId(),
    conversationId: conversation.id,
    role: 'user',
    content,
    createdAt: new Date().toISOString(),
  };
  if (images.length > 0) message.images = images;
  received = '';
  streamingConversationId = conversation.id;
  const toolsEnabled = s.toolsEnabled;
  patch((cur) => ({
    currentConversation: appendMessage(cur, message),
    isStreaming: true,
    streamingText: '',
    toolCalls: [],
    lastError: null,
  }));
  try {
    const leftOut = await invoke<LeftOutImage[] | null>('send_chat_message', {
      conversationId: conversation.id,
      content,
      maxTokens: maxTokens ?? null,
      temperature: temperature ?? null,
      toolsEnabled,
      images: images.length > 0 ? images : null,
    });
    if (leftOut && leftOut.length > 0) patch((cur) => leaveOut(cur, message.id, leftOut));
  } catch (error) {
    console.error('[Chat] Failed to send message:', error);
    if (streamingConversationId === conversation.id) streamingConversationId = null;
    patch({ isStreaming: false, streamingText: '', lastError: errorText(error) });
  }
}

/** Back to the state of a fresh page; for tests. */
export function resetChatStore(): void {
  for (const stop of unlisteners) stop();
  unlisteners = [];
  received = '';
  streamingConversationId = null;
  state.set(initialState());
}

export const chatStore = { subscribe: state.subscribe };
// Each view store speaks only when its own field changed, so a streamed token does not re-render
// the conversation list or the messages.
function field<K extends keyof ChatState>(key: K): Readable<ChatState[K]> {
  return readable(get(state)[key], (set) => {
    let last = get(state)[key];
    set(last);
    return state.subscribe((s) => {
      if (s[key] !== last) {
        last = s[key];
        set(last);
      }
    });
  });
}

export const conversations = field('conversations');
export const currentConversation = field('currentConversation');
export const streamingText = field('streamingText');
export const isStreaming = field('isStreaming');
export const isLoading = field('isLoading');
export const messageStats = field('messageStats');
export const lastError = field('lastError');
export const toolCalls = field('toolCalls');
export const toolsEnabled = field('toolsEnabled');
