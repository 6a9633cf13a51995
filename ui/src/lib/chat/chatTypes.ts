export interface ChatConversationSummary {
  id: string;
  title: string;
  modelId: string;
  updatedAt: string;
  previewText: string;
}

export interface ChatMessage {
  id: number;
  conversationId: string;
  role: 'user' | 'assistant';
  content: string;
  createdAt: string;
  /** JSON text written by the core; only stored messages have it. */
  metadata?: string | null;
  /** Addresses the web view can load: data URLs or local-file addresses. */
  images?: string[];
  /** The part of an answer that arrived before its stream failed; never stored. */
  incomplete?: boolean;
  /** Why the core left pasted images out of the message, in its words. */
  leftOut?: string[];
}

/** An image of a sent message that the core's checks refused; `image` counts from 1. */
export interface LeftOutImage {
  image: number;
  reason: string;
}

export interface ChatConversationFull {
  id: string;
  title: string;
  modelId: string;
  createdAt: string;
  updatedAt: string;
  messages: ChatMessage[];
}

export interface MessageStats {
  tokenCount?: number;
  promptChars?: number;
  elapsedSeconds?: number;
  tokensPerSecond?: number;
  modelType?: string;
  modelPath?: string;
}

export interface ChatTokenEvent {
  conversationId: string;
  token: string;
  done: boolean;
  fullText: string | null;
  error: string | null;
  tokenCount: number | null;
  elapsedSeconds: number | null;
  tokensPerSecond: number | null;
}

export interface ChatTitleEvent {
  conversationId: string;
  title: string;
}
