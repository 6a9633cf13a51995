import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { press, render, type, type Mounted } from '../../testing/dom';
import ChatPage from './ChatPage.svelte';
import { resetChatStore } from './chatStore';
import { SELECTED_MODEL_KEY } from './chatPageLogic';
import { serviceLoading, serviceStatus } from '../stores/service';
import type { ChatConversationFull, ChatTokenEvent } from './chatTypes';

const CONV = 'c-1';
const MODELS = [
  { id: 'asr', name: 'Speech', category: 'asr', downloaded: true },
  { id: 'qwen-chat', name: 'Qwen Chat', category: 'llm', downloaded: true },
  { id: 'gemma-chat', name: 'Gemma Chat', category: 'llm', downloaded: true },
  { id: 'big-chat', name: 'Big Chat', category: 'llm', downloaded: false },
];

let bridge: MockBridge;
let view: Mounted;
let models: typeof MODELS;
let conversation: ChatConversationFull;

function token(text: string): ChatTokenEvent {
  return { conversationId: CONV, token: text, done: false, fullText: null, error: null, tokenCount: null, elapsedSeconds: null, tokensPerSecond: null };
}
const closing = (extra: Partial<ChatTokenEvent>) => ({ ...token(''), done: true, ...extra });

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  localStorage.clear();
  resetChatStore();
  models = MODELS;
  conversation = { id: CONV, title: 'Trip', modelId: 'default', createdAt: 't', updatedAt: 't', messages: [] };
  serviceLoading.set(null);
  serviceStatus.set({ isRunning: true, modelLoaded: true, port: 8443, error: null });
  bridge = installMockBridge({
    list_chat_conversations: () => [{ id: CONV, title: conversation.title, modelId: 'default', updatedAt: 't', previewText: 'x'.repeat(60) }],
    get_chat_conversation: () => conversation,
    get_available_models: () => models.map((m) => ({ ...m, description: '', hf_repo: '', size: '', size_bytes: 0, model_type: '', languages: [] })),
    get_model_status: () => models.map((m) => ({ id: m.id, isDownloaded: m.downloaded, isPartial: false })),
    send_chat_message: () => null,
    start_chat_service: () => null,
    load_llm_model: () => null,
  });
});

afterEach(() => {
  view.destroy();
  bridge.uninstall();
  vi.restoreAllMocks();
});

async function open(): Promise<void> {
  view = render(ChatPage);
  await vi.waitFor(() => expect(view.text()).toContain('Trip'));
}

async function openConversationView(): Promise<void> {
  await open();
  view.query<HTMLButtonElement>('.conversation-button')!.click();
  await vi.waitFor(() => expect(view.query('.chat-head')).not.toBeNull());
}

const modelSelect = () => view.query<HTMLSelectElement>('.model-select')!;
const messageField = () => view.query<HTMLTextAreaElement>('textarea[aria-label=Message]')!;
const bubbles = () => [...view.target.querySelectorAll('.message .content')].map((p) => p.textContent);

describe('service and model', () => {
  it('replaces a stored choice that is no longer downloaded, without storing it', async () => {
    localStorage.setItem(SELECTED_MODEL_KEY, 'big-chat');
    await open();
    await vi.waitFor(() => expect(modelSelect().value).toBe('qwen-chat'));
    expect([...modelSelect().options].map((o) => o.textContent)).toEqual(['Qwen Chat', 'Gemma Chat']);
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBe('big-chat');
  });

  it('without a chat model tells where to get one', async () => {
    models = MODELS.filter((m) => m.category !== 'llm');
    await open();
    expect(view.text()).toContain('No LLM model downloaded');
    expect(modelSelect().disabled).toBe(true);
    expect(modelSelect().textContent).toBe('No models');
  });

  it('a failed start shows the core\'s words and can be retried; success stores the model', async () => {
    serviceStatus.set({ isRunning: false, modelLoaded: false, port: 0, error: null });
    bridge.handle('start_chat_service', () => {
      throw new Error('Model not found: qwen-chat');
    });
    await open();
    await vi.waitFor(() => expect(modelSelect().value).toBe('qwen-chat'));
    view.button('Start Chat').click();
    await vi.waitFor(() => expect(view.text()).toContain('Model not found: qwen-chat'));
    expect(view.text()).toContain('Chat service not running');

    bridge.handle('start_chat_service', () => null);
    view.button('Start Chat').click();
    await vi.waitFor(() => expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBe('qwen-chat'));
  });

  it('a failed model switch keeps the old selection', async () => {
    bridge.handle('load_llm_model', () => {
      throw new Error('out of memory');
    });
    await open();
    await vi.waitFor(() => expect(modelSelect().value).toBe('qwen-chat'));
    modelSelect().value = 'gemma-chat';
    modelSelect().dispatchEvent(new Event('change', { bubbles: true }));
    await vi.waitFor(() => expect(bridge.callsOf('load_llm_model')).toEqual([{ modelId: 'gemma-chat' }]));
    await vi.waitFor(() => expect(modelSelect().value).toBe('qwen-chat'));
    expect(localStorage.getItem(SELECTED_MODEL_KEY)).toBeNull();
  });

  it('shows the loading bar at the service\'s progress', async () => {
    serviceLoading.set({ status: 'loading', message: 'Loading weights', progress: 0.4 });
    await open();
    expect(view.text()).toContain('Loading chat model...');
    expect(view.text()).toContain('Loading weights');
    expect(view.query<HTMLElement>('.loading-bar .fill')!.style.width).toBe('40%');
  });
});

describe('conversation', () => {
  // The service down, starting, or not known to run: the stored conversation still reads, and
  // only sending waits, with the service's state at the composer.
  it.each([
    ['not running after a failed start', () => {
      serviceStatus.set({ isRunning: false, modelLoaded: false, port: 0, error: null });
      bridge.handle('start_chat_service', () => {
        throw new Error('Service failed to start. Please try again.');
      });
    }, ['Chat service not running']],
    ['loading', () => serviceLoading.set({ status: 'loading', message: 'Loading weights', progress: 0 }), ['Loading chat model...', 'Loading weights']],
  ])('opens a stored conversation while the service is %s, send disabled', async (_name, arrange, shown) => {
    conversation = { ...conversation, messages: [
      { id: 1, conversationId: CONV, role: 'user', content: 'Stored question', createdAt: 't' },
      { id: 2, conversationId: CONV, role: 'assistant', content: 'Stored answer', createdAt: 't' },
    ] };
    arrange();
    await openConversationView();
    expect(bubbles()).toEqual(['Stored question', 'Stored answer']);
    const composer = () => view.query<HTMLElement>('.composer .service-state')?.textContent?.replace(/\s+/g, ' ').trim();
    for (const words of shown) expect(composer()).toContain(words);
    type(messageField(), 'new question');
    press(messageField(), 'Enter');
    expect(view.query<HTMLButtonElement>('button[aria-label="Send message"]')!.disabled).toBe(true);
    expect(bridge.callsOf('send_chat_message')).toEqual([]);
    if (!view.text().includes('Start Chat')) return;
    view.button('Start Chat').click();
    await vi.waitFor(() => expect(view.query('.composer [role=alert]')?.textContent).toBe('Service failed to start. Please try again.'));
    expect(bubbles()).toEqual(['Stored question', 'Stored answer']);
  });

  it('keeps what arrived of an answer cut mid-stream, marked incomplete, with the reason beneath', async () => {
    await openConversationView();
    type(messageField(), 'Tell me');
    press(messageField(), 'Enter');
    bridge.emit('chat-token-update', token('Once upon'));
    bridge.emit('chat-token-update', token(' a time'));
    bridge.emit('chat-token-update', closing({ error: 'Stream ended before the answer was complete' }));
    flushSync();
    expect(bubbles()).toEqual(['Tell me', 'Once upon a time']);
    const cut = view.query<HTMLElement>('.message.assistant.incomplete')!;
    expect(cut.querySelector('.incomplete-mark')?.textContent).toBe('Incomplete');
    const error = view.query<HTMLElement>('.response-error')!;
    expect(error.textContent).toBe('Failed to get response: Stream ended before the answer was complete');
    expect(cut.compareDocumentPosition(error) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it('shows a model answer holding markup as text, running nothing', async () => {
    await openConversationView();
    type(messageField(), 'hi');
    press(messageField(), 'Enter');
    const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>**bold**';
    bridge.emit('chat-token-update', token(hostile));
    flushSync();
    expect(bubbles().at(-1)).toBe(hostile);
    bridge.emit('chat-token-update', closing({ fullText: hostile }));
    flushSync();
    expect(bubbles()).toEqual(['hi', hostile]);
    expect(view.target.querySelector('.messages img, .messages script')).toBeNull();
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it('shows a tool call as text in the monitor, never running it', async () => {
    await openConversationView();
    view.button('Enable tool use (shell)').click();
    type(messageField(), 'files?');
    press(messageField(), 'Enter');
    const call = '<tool_call>{"name":"execute_command","arguments":{"command":"<img src=x onerror=alert(1)>"}}</tool_call>';
    bridge.emit('chat-token-update', closing({ fullText: call, tokenCount: 9 }));
    flushSync();
    expect(bubbles()).toEqual(['files?']);
    const card = view.query('.tool-call')!;
    expect(card.querySelector('img')).toBeNull();
    expect(card.textContent).toContain('"command": "<img src=x onerror=alert(1)>"');
    expect(view.text()).toContain('Tool Monitor 1');
    expect(view.text()).toContain('9 tokens');
  });

  it('after a streaming error the error shows, a queued message is back in the box unsent, and goes out when sent', async () => {
    await openConversationView();
    type(messageField(), 'first');
    press(messageField(), 'Enter');
    type(messageField(), 'second while streaming');
    press(messageField(), 'Enter');
    expect(view.text()).toContain('Queued: second while streaming');
    expect(messageField().disabled).toBe(true);

    bridge.emit('chat-token-update', closing({ error: 'Chat service is not running' }));
    flushSync();
    expect(view.text()).toContain('Failed to get response: Chat service is not running');
    expect(view.text()).not.toContain('Queued:');
    expect(messageField().disabled).toBe(false);
    expect(messageField().value).toBe('second while streaming');
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf('send_chat_message')).toHaveLength(1);

    press(messageField(), 'Enter');
    await vi.waitFor(() => expect(bridge.callsOf('send_chat_message')).toHaveLength(2));
    expect(bridge.callsOf('send_chat_message')[1].content).toBe('second while streaming');
    flushSync();
    expect(view.text()).not.toContain('Failed to get response');
  });

  it('sends the queued message by itself when the answer ends well', async () => {
    await openConversationView();
    type(messageField(), 'first');
    press(messageField(), 'Enter');
    type(messageField(), 'x'.repeat(60));
    view.button('Queue message').click();
    expect(view.text()).toContain(`Queued: ${'x'.repeat(50)}...`);
    bridge.emit('chat-token-update', closing({ fullText: 'answer' }));
    await vi.waitFor(() => expect(bridge.callsOf('send_chat_message').map((c) => c.content)).toEqual(['first', 'x'.repeat(60)]));
  });

  it('Shift+Enter keeps writing; a blank message is not sent', async () => {
    await openConversationView();
    type(messageField(), '   ');
    expect(view.button('Send message').disabled).toBe(true);
    press(messageField(), 'Enter');
    const shifted = press(messageField(), 'Enter', { shiftKey: true });
    expect(shifted.defaultPrevented).toBe(false);
    expect(bridge.callsOf('send_chat_message')).toEqual([]);
  });

  it('renames from the header by double-click and Enter', async () => {
    bridge.handle('update_chat_title', ({ title }) => {
      conversation = { ...conversation, title: title as string };
      return null;
    });
    await openConversationView();
    view.query('.chat-title')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    flushSync();
    const field = view.query<HTMLInputElement>('.head-rename')!;
    expect(document.activeElement).toBe(field);
    type(field, '  Holiday  ');
    press(field, 'Enter');
    await vi.waitFor(() => expect(bridge.callsOf('update_chat_title')).toEqual([{ id: CONV, title: 'Holiday' }]));
    await vi.waitFor(() => expect(view.query('.chat-title')?.textContent?.trim()).toBe('Holiday'));
  });

  it('the context menu renames in place; a blank title renames nothing', async () => {
    bridge.handle('update_chat_title', () => null);
    await open();
    const openMenu = () => {
      view.query('.conversation')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 20 }));
      flushSync();
      view.button('Rename').click();
      flushSync();
      return view.query<HTMLInputElement>('.conversation .rename')!;
    };
    let field = openMenu();
    expect(field.value).toBe('Trip');
    type(field, '   ');
    field.dispatchEvent(new FocusEvent('blur'));
    await vi.waitFor(() => expect(view.query('.conversation .rename')).toBeNull());
    expect(bridge.callsOf('update_chat_title')).toEqual([]);

    field = openMenu();
    type(field, 'Packing list');
    press(field, 'Enter');
    await vi.waitFor(() => expect(view.query('.conversation-title')?.textContent).toBe('Packing list'));
    expect(bridge.callsOf('update_chat_title')).toEqual([{ id: CONV, title: 'Packing list' }]);
  });

  it('the context menu deletes at once', async () => {
    bridge.handle('delete_chat_conversation', () => null);
    await openConversationView();
    view.query('.conversation')!.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 10, clientY: 20 }));
    flushSync();
    view.button('Delete').click();
    await vi.waitFor(() => expect(view.text()).toContain('No conversations yet'));
    expect(view.text()).toContain('Select a conversation or start a new one');
  });

  it('lists conversations with a 40-character preview', async () => {
    await open();
    expect(view.query('.conversation-preview')!.textContent).toBe('x'.repeat(40));
  });

  it('attaches pasted images and lets them be removed', async () => {
    await openConversationView();
    const file = new File([new Uint8Array([137, 80, 78, 71])], 'p.png', { type: 'image/png' });
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(paste, 'clipboardData', {
      value: { items: [{ type: 'image/png', getAsFile: () => file }, { type: 'text/plain', getAsFile: () => null }] },
    });
    messageField().dispatchEvent(paste);
    expect(paste.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(view.query('img[alt="Attached 1"]')).not.toBeNull());
    // The page's own image is the one pasted: the clipboard is not read again.
    expect(bridge.callsOf('plugin:clipboard|read_image')).toEqual([]);
    press(messageField(), 'Enter');
    await vi.waitFor(() => expect(bridge.callsOf('send_chat_message')).toHaveLength(1));
    expect(bridge.callsOf('send_chat_message')[0].images).toEqual([expect.stringMatching(/^data:image\/png;base64,/)]);
    expect(view.query('img[alt="Attached 1"]')).toBeNull();
    expect(view.query('.messages img[alt="Attached"]')).not.toBeNull();
  });

  // What the web view hands over for a pasted image: a paste event that names no image at all.
  function pasteWithoutImages(): ClipboardEvent {
    const paste = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(paste, 'clipboardData', { value: { items: [{ type: 'text/plain', getAsFile: () => null }] } });
    messageField().dispatchEvent(paste);
    return paste;
  }

  it('takes the image from the clipboard through the shell when the paste carries none', async () => {
    const png = 'data:image/png;base64,iVBORw0KGgo=';
    bridge.handle('plugin:clipboard|read_image', () => png);
    await openConversationView();
    const paste = pasteWithoutImages();
    // The text of the paste still goes into the field.
    expect(paste.defaultPrevented).toBe(false);
    await vi.waitFor(() => expect(view.query<HTMLImageElement>('img[alt="Attached 1"]')?.src).toBe(png));
    press(messageField(), 'Enter');
    await vi.waitFor(() => expect(bridge.callsOf('send_chat_message')).toHaveLength(1));
    expect(bridge.callsOf('send_chat_message')[0].images).toEqual([png]);
  });

  it('attaches nothing when the clipboard holds no image or cannot be read', async () => {
    bridge.handle('plugin:clipboard|read_image', () => null);
    await openConversationView();
    pasteWithoutImages();
    await vi.waitFor(() => expect(bridge.callsOf('plugin:clipboard|read_image')).toHaveLength(1));
    bridge.handle('plugin:clipboard|read_image', () => {
      throw new Error("The clipboard's owner did not hand over its image in time");
    });
    pasteWithoutImages();
    await vi.waitFor(() => expect(bridge.callsOf('plugin:clipboard|read_image')).toHaveLength(2));
    await new Promise((r) => setTimeout(r, 0));
    expect(view.query('.attachments')).toBeNull();
  });

  it('shows why the clipboard image was refused, in the core\'s words, until the next paste brings one', async () => {
    const reason = "The clipboard's image is larger than 20 MiB";
    bridge.handle('plugin:clipboard|read_image', () => {
      throw new Error(reason);
    });
    await openConversationView();
    pasteWithoutImages();
    await vi.waitFor(() => expect(view.query('.image-error')?.textContent).toBe(reason));
    expect(view.query('.attachments')).toBeNull();
    bridge.handle('plugin:clipboard|read_image', () => 'data:image/png;base64,aGVsbG8=');
    pasteWithoutImages();
    await vi.waitFor(() => expect(view.query('.attachments')).not.toBeNull());
    expect(view.query('.image-error')).toBeNull();
  });

  it('shows an image the core left out by its reason, and the text as sent', async () => {
    bridge.handle('plugin:clipboard|read_image', () => 'data:image/png;base64,aGVsbG8=');
    bridge.handle('send_chat_message', () => [{ image: 1, reason: 'Image 1 is not a PNG, JPEG, GIF or WebP image' }]);
    await openConversationView();
    pasteWithoutImages();
    await vi.waitFor(() => expect(view.query('img[alt="Attached 1"]')).not.toBeNull());
    type(messageField(), 'What is this?');
    press(messageField(), 'Enter');
    await vi.waitFor(() => expect(view.query('.message.user .left-out')?.textContent).toBe('Image 1 is not a PNG, JPEG, GIF or WebP image'));
    expect(bubbles()).toEqual(['What is this?']);
    expect(view.query('.messages img')).toBeNull();
  });
});
