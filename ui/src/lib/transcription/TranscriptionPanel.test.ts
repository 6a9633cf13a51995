import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { historyStore } from '../history/historyStore';
import { navigationState } from '../navigation';
import { serviceLoading } from '../stores/service';
import { isRecording } from '../stores/streaming';
import { diarizationDownloadStatus, diarizationModelsReady } from '../stores/diarization';
import { modelState } from '../stores/models';
import { settings } from '../stores/preferences';
import TranscriptionPanel from './TranscriptionPanel.svelte';
import { chooseFiles } from './fileRun';

let bridge: MockBridge;
let panel: ReturnType<typeof mount> | undefined;
let target: HTMLElement;

const model = { id: 'qwen3-asr', name: 'Qwen3 ASR', description: '', hf_repo: '', category: 'asr', size: '', size_bytes: 0, model_type: 'qwen3', languages: [] };
const stopResult = (text: string) => ({
  text, segments: null, audioPath: '/tmp/corvel-voice/recording_1.wav', transcribedDuration: 5,
  remoteText: '', remoteSegments: null, remoteAudioPath: null, remoteTranscribedDuration: 0,
});
const button = (text: string) =>
  [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
const transcript = () => target.querySelector('.transcript-text')!;

async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
}

beforeEach(async () => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  historyStore.reset();
  isRecording.set(false);
  navigationState.set({ view: 'main', historyRecordId: null, mainTab: 'transcribe' });
  bridge = installMockBridge({
    get_supported_models: () => ['qwen3', 'whisper'],
    get_supported_languages: () => ['english'],
    get_audio_input_devices: () => [
      { id: 'mic', name: 'Built-in Microphone', isDefault: true },
      { id: 'usb', name: 'USB Headset', isDefault: false },
    ],
    get_available_models: () => [model],
    get_model_status: () => [{ id: 'qwen3-asr', isDownloaded: true, isPartial: false }],
    set_preferred_model: () => null,
    start_streaming: () => null,
    stop_streaming: () => stopResult('Hello there.'),
    create_history_record: () => 'id',
    list_history_records: () => [],
    get_history_count: () => 0,
    process_record: () => null,
    delete_temp_file: () => null,
    finalize_recording_tail: () => null,
  });
  target = document.body.appendChild(document.createElement('div'));
  panel = mount(TranscriptionPanel, { target });
  await settle();
});

afterEach(() => {
  if (panel) unmount(panel);
  panel = undefined;
  document.body.innerHTML = '';
  bridge.uninstall();
  vi.restoreAllMocks();
});

async function startRecording() {
  button('Start Recording')!.click();
  await settle();
  expect(bridge.callsOf('start_streaming')).toHaveLength(1);
}

describe('the live transcript', () => {
  it('grows by appending: what is above stays the same nodes', async () => {
    await startRecording();
    bridge.emit('transcription-update', { text: 'One. Two. Three. Four.', is_final: false });
    flushSync();
    const firstBlock = transcript().querySelector('p.block')!;
    expect(firstBlock.textContent).toBe('One. Two. Three. Four.');
    bridge.emit('transcription-update', { text: 'One. Two. Three. Four. Five. Six', is_final: false });
    flushSync();
    const blocks = [...transcript().querySelectorAll('p.block')];
    expect(blocks.map((b) => b.textContent)).toEqual(['One. Two. Three. Four.', 'Five. Six']);
    expect(blocks[0]).toBe(firstBlock);
  });

  it('keeps hours of text as the same nodes and walks only the end, where the cursor is', async () => {
    await startRecording();
    const sentences = (from: number, count: number) => Array.from({ length: count }, (_, i) => `Sentence ${from + i}.`).join(' ');
    // Blocks of four sentences, 32 blocks to a settled chunk: this is more than two chunks.
    bridge.emit('transcription-update', { text: sentences(0, 300), is_final: false });
    flushSync();
    const first = transcript().querySelector('p.block')!;
    const settled = transcript().querySelector('.chunk.settled')!;
    bridge.emit('transcription-update', { text: `${sentences(0, 300)} ${sentences(300, 40)}`, is_final: false });
    flushSync();
    expect(transcript().querySelector('p.block')).toBe(first);
    expect(transcript().querySelector('.chunk.settled')).toBe(settled);
    expect(transcript().querySelectorAll('.chunk.settled')).toHaveLength(2);
    const blocks = [...transcript().querySelectorAll('p.block')];
    expect(blocks.map((b) => b.textContent).join(' ')).toBe(`${sentences(0, 300)} ${sentences(300, 40)}`);
    expect(transcript().querySelectorAll('.cursor')).toHaveLength(1);
    expect(blocks.at(-1)!.querySelector('.cursor')).not.toBeNull();
  });

  it('follows the end by scrolling only once the text ran out of sight, to the headroom below it', async () => {
    await startRecording();
    bridge.emit('transcription-update', { text: 'Hello.', is_final: false });
    flushSync();
    // A view 300 px high over a text of `text` px and the headroom's 120 below it; a scroll stops at the end.
    const area = transcript() as HTMLElement;
    let text = 0;
    let top = 0;
    const height = () => text + 120;
    Object.defineProperty(area.querySelector('.headroom')!, 'offsetHeight', { get: () => 120 });
    Object.defineProperty(area, 'clientHeight', { get: () => 300 });
    Object.defineProperty(area, 'scrollHeight', { get: height });
    Object.defineProperty(area, 'scrollTop', { get: () => top, set: (value: number) => (top = Math.min(value, height() - 300)) });
    const after = async (textHeight: number) => {
      text = textHeight;
      bridge.emit('transcription-update', { text: `Hello. ${textHeight}`, is_final: false });
      await settle();
      return top;
    };
    // Each case: the text's height, then where the view is.
    const cases: [number, number][] = [
      [280, 0], // the end in sight
      [380, 200], // out of sight: to the very end, the text's end 120 px above the view's bottom
      [440, 200], // the next lines come in below without a scroll
      [500, 200], // the end at the view's bottom, still in sight
      [530, 350],
    ];
    const seen: [number, number][] = [];
    for (const [textHeight] of cases) seen.push([textHeight, await after(textHeight)]);
    expect(seen).toEqual(cases);
  });

  it('dims the dot and the cursor once a beat each, the cursor half a beat later, and stops while the page is hidden', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const hide = (hidden: boolean) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
      document.dispatchEvent(new Event('visibilitychange'));
      flushSync();
    };
    try {
      await startRecording();
      bridge.emit('transcription-update', { text: 'Hello there.', is_final: false });
      flushSync();
      const dimmed = () => ['.rec-dot', '.cursor'].map((selector) => target.querySelector(selector)!.classList.contains('dim'));
      const halfBeats = (count: number) => {
        vi.advanceTimersByTime(count * 500);
        flushSync();
      };
      // One of the two changes at a time: painted together, everything between them is drawn again.
      const seen = [dimmed()];
      for (let i = 0; i < 4; i++) {
        halfBeats(1);
        seen.push(dimmed());
      }
      expect(seen).toEqual([
        [false, false],
        [true, false],
        [true, true],
        [false, true],
        [false, false],
      ]);
      hide(true);
      halfBeats(10);
      expect(dimmed()).toEqual([false, false]);
      hide(false);
      halfBeats(1);
      expect(dimmed()).toEqual([true, false]);
    } finally {
      delete (document as { hidden?: boolean }).hidden;
      vi.useRealTimers();
    }
  });

  it('keeps the speaker lines it showed as the same nodes while the segments grow', async () => {
    await startRecording();
    const segments = Array.from({ length: 80 }, (_, i) => ({ text: `Line ${i}.`, start: i, end: i + 1, speaker: `Speaker ${1 + (i % 2)}` }));
    bridge.emit('transcription-update', { text: 'x', is_final: false, segments });
    flushSync();
    const first = transcript().querySelector('p.line')!;
    expect(first.textContent).toBe('[Speaker 1] Line 0.');
    bridge.emit('transcription-update', { text: 'x', is_final: false, segments: [...segments, { text: 'More.', start: 80, end: 81, speaker: 'Speaker 1' }] });
    flushSync();
    const lines = [...transcript().querySelectorAll('p.line')];
    expect(lines[0]).toBe(first);
    expect(lines.map((l) => l.textContent?.replace(/\s+/g, ' ').trim()).slice(-2)).toEqual(['[Speaker 2] Line 79.', '[Speaker 1] More.']);
  });

  it('shows the speakers of a meeting by name and channel', async () => {
    await startRecording();
    bridge.emit('transcription-update', { text: 'x', segments: [{ text: 'Hi there.', start: 0, end: 1, speaker: 'local' }, { text: 'Bye.', start: 1, end: 2, speaker: 'remote' }] });
    flushSync();
    const tags = [...transcript().querySelectorAll('.speaker')].map((s) => [s.textContent, s.classList.contains('remote')]);
    expect(tags).toEqual([['[我]', false], ['[對方]', true]]);
  });
});

describe('audio lost to a disk that fell behind', () => {
  it('shows the core words for each channel, the latest of each', async () => {
    await startRecording();
    const notices = () => [...target.querySelectorAll('[role="status"].notice')].map((n) => n.textContent?.trim());
    const microphone = (seconds: string) => `Audio was lost: the disk fell behind and ${seconds} s of the microphone recording are silence in the file`;
    bridge.emit('recording-audio-lost', { channel: 'microphone', seconds: 2.5, message: microphone('2.5') });
    bridge.emit('recording-audio-lost', { channel: 'microphone', seconds: 4, message: microphone('4.0') });
    bridge.emit('recording-audio-lost', { channel: 'system', seconds: 1, message: 'System words' });
    flushSync();
    expect(notices()).toEqual([microphone('4.0'), 'System words']);
  });
});

describe('switching the input device while recording', () => {
  it('keeps the transcript so far on screen and in the history, and records on with the other device', async () => {
    await startRecording();
    bridge.emit('transcription-update', { text: 'Hello there.', is_final: false });
    bridge.emit('recording-device-silent', { deviceName: 'Built-in Microphone', altDevice: 'USB Headset', altDeviceId: 'usb' });
    flushSync();
    button('Switch to USB Headset')!.click();
    await settle();

    expect(bridge.callsOf('start_streaming')[1].deviceId).toBe('usb');
    expect(bridge.callsOf('create_history_record').map((c) => (c.record as { fullText: string }).fullText)).toEqual(['Hello there.']);
    bridge.emit('transcription-update', { text: 'New words.', is_final: false });
    flushSync();
    expect(transcript().textContent).toContain('Hello there.');
    expect(transcript().textContent).toContain('New words.');
    expect(get(navigationState).view).toBe('main');
  });
});

describe('stopping', () => {
  it('a refused save stays on the panel, deletes nothing and shows the core words with the transcript', async () => {
    bridge.handle('create_history_record', () => { throw new Error('Failed to copy audio: No space left on device'); });
    await startRecording();
    button('Stop')!.click();
    await settle();
    expect(get(navigationState).view).toBe('main');
    expect(bridge.callsOf('delete_temp_file')).toEqual([]);
    const notice = target.querySelector('.unsaved')!.textContent!;
    expect(notice).toContain('Failed to copy audio: No space left on device');
    expect(notice).toContain('Hello there.');
    expect(notice).toContain('/tmp/corvel-voice/recording_1.wav');
  });

  it('a saved recording opens its record page and is refined', async () => {
    await startRecording();
    button('Stop')!.click();
    await settle();
    expect(get(navigationState).view).toBe('history-detail');
    expect(bridge.callsOf('process_record')).toHaveLength(1);
  });
});

describe('the settings bar', () => {
  it('Speaker ID without its models stays off, offers the download, and turns itself on once they are there', async () => {
    bridge.handle('check_diarization_models', () => false);
    const toggle = [...target.querySelectorAll('label.toggle')].find((l) => l.textContent?.includes('Speaker ID'))!.querySelector('input')!;
    toggle.click();
    await settle();
    expect(toggle.checked).toBe(false);
    expect(get(settings).enable_diarization).toBe(false);
    expect(get(diarizationDownloadStatus)?.status).toBe('prompt');
    diarizationModelsReady.set(true);
    await settle();
    expect(get(settings).enable_diarization).toBe(true);
    settings.update((s) => ({ ...s, enable_diarization: false }));
    diarizationModelsReady.set(false);
  });

  it('offers VARIANT once a second model of the type is there, and tells the core the chosen one', async () => {
    expect(target.textContent).not.toContain('VARIANT');
    expect(bridge.callsOf('set_preferred_model')).toEqual([{ modelId: 'qwen3-asr' }]);
    bridge.handle('get_available_models', () => [model, { ...model, id: 'qwen3-small', name: 'Qwen3 Small' }]);
    bridge.handle('get_model_status', () => [
      { id: 'qwen3-asr', isDownloaded: true, isPartial: false },
      { id: 'qwen3-small', isDownloaded: true, isPartial: false },
    ]);
    await modelState.loadModels();
    await settle();
    const variant = [...target.querySelectorAll('label.field')].find((l) => l.textContent?.includes('VARIANT'))!.querySelector('select')!;
    variant.value = 'qwen3-small';
    variant.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(bridge.callsOf('set_preferred_model').at(-1)).toEqual({ modelId: 'qwen3-small' });
  });
});

describe('the file choice', () => {
  it.each([
    [['/music/a.wav'], '1 file selected a.wav'],
    [['/music/a.wav', '/music/b.mp3'], '2 files selected a.wav, b.mp3'],
  ])('counts %j in words', async (paths, shown) => {
    button('File Import')!.click();
    await settle();
    chooseFiles(paths);
    await settle();
    expect(target.querySelector('.file-choice .drop')?.textContent?.replace(/\s+/g, ' ').trim()).toBe(shown);
    chooseFiles([]);
  });
});

describe('the file view', () => {
  it('keeps the blocks of hours of text as the same nodes while each window redoes its end', async () => {
    const filePath = '/music/talk.wav';
    bridge.handle('get_file_info', () => ({ name: 'talk.wav', path: filePath, sizeBytes: 10, sizeDisplay: '10 B', extension: 'wav',
                                             durationSecs: 10800, durationDisplay: '3:00:00' }));
    bridge.handle('transcribe_file_streaming', () => new Promise(() => {}));
    button('File Import')!.click();
    await settle();
    chooseFiles([filePath]);
    await settle();
    target.querySelector<HTMLButtonElement>('.file-choice button.suggested')!.click();
    await settle();
    const update = (text: string) => {
      bridge.emit('file-transcription-update', { text, isDone: false, filePath, segments: [] });
      flushSync();
    };
    const sentences = (from: number, count: number) => Array.from({ length: count }, (_, i) => `Sentence ${from + i}.`).join(' ');
    update(sentences(0, 300));
    const first = transcript().querySelector('p.block')!;
    const settled = [...transcript().querySelectorAll('.chunk.settled')];
    expect(settled).toHaveLength(2);
    const next = `${sentences(0, 299)} Sentence 299 redone. ${sentences(300, 40)}`;
    update(next);
    expect(transcript().querySelector('p.block')).toBe(first);
    settled.forEach((chunk, i) => expect(transcript().querySelectorAll('.chunk.settled')[i]).toBe(chunk));
    expect([...transcript().querySelectorAll('p.block')].map((b) => b.textContent).join(' ')).toBe(next);
    button('Cancel')!.click();
  });
});

describe('the empty history', () => {
  it('says what to do: record, or first download a model when there is none', async () => {
    const empty = () => target.querySelector('.history .empty')?.textContent?.replace(/\s+/g, ' ').trim();
    expect(empty()).toBe('No transcriptions yet Start recording to create your first segment');
    bridge.handle('get_model_status', () => [{ id: 'qwen3-asr', isDownloaded: false, isPartial: false }]);
    await modelState.loadModels();
    await settle();
    expect(button('Start Recording')?.disabled).toBe(true);
    expect(empty()).toBe('No transcriptions yet Download a model in Settings to start transcribing');
  });
});

describe('a failing transcription while recording', () => {
  const FAILURE = 'HTTP 501 Not Implemented: no inference backend on this platform';
  it('shows the core words in the recording view at once, and the stop saves the recording with its audio', async () => {
    await startRecording();
    bridge.emit('streaming-status', { is_recording: true, duration: 4, error: FAILURE });
    flushSync();
    expect(target.querySelector('.recording [role=alert]')!.textContent).toContain(FAILURE);
    expect(target.querySelector('.recording .badge.live')).not.toBeNull();
    bridge.handle('stop_streaming', () => ({ ...stopResult(''), error: FAILURE }));
    button('Stop')!.click();
    await settle();
    const [sent] = bridge.callsOf('create_history_record');
    expect(sent.record).toMatchObject({ fullText: '', audioPath: '/tmp/corvel-voice/recording_1.wav' });
    expect(get(navigationState).view).toBe('history-detail');
  });
});

describe('a server that never comes up', () => {
  const REASON = 'Model loading timed out. Please try again.';
  afterEach(() => serviceLoading.set(null));
  it('says the model is loading, then the core stops the capture: the view says why and the recording is saved with the reason', async () => {
    await startRecording();
    // The app's service listener puts the core's "service-loading" messages here.
    serviceLoading.set({ status: 'loading_model', message: 'Loading model... 12s', progress: 0.3, errorCode: null, detail: null });
    bridge.emit('streaming-status', { is_recording: true, duration: 12, error: null });
    flushSync();
    expect(target.querySelector('.recording .placeholder')!.textContent).toBe('Loading model... 12s');

    bridge.handle('stop_streaming', () => ({ ...stopResult(''), error: REASON }));
    serviceLoading.set({ status: 'error', message: REASON, progress: null, errorCode: 'E003', detail: null });
    bridge.emit('streaming-status', { is_recording: false, duration: 61, error: null });
    await settle();
    expect(bridge.callsOf('stop_streaming')).toHaveLength(1);
    const [sent] = bridge.callsOf('create_history_record');
    expect(sent.record).toMatchObject({ fullText: '', transcriptionError: REASON, audioPath: '/tmp/corvel-voice/recording_1.wav' });
    expect(get(navigationState).view).toBe('history-detail');
  });

  it('shows the reason while the stopped recording is collected', async () => {
    await startRecording();
    let collect: (value: unknown) => void = () => {};
    bridge.handle('stop_streaming', () => new Promise((resolve) => (collect = resolve)));
    serviceLoading.set({ status: 'error', message: REASON, progress: null, errorCode: 'E003', detail: null });
    bridge.emit('streaming-status', { is_recording: false, duration: 61, error: null });
    await settle();
    expect(target.querySelector('.recording [role=alert]')!.textContent).toContain(`[E003] ${REASON}`);
    expect(target.querySelector('.recording .time')!.textContent).toBe('1:01');
    expect(target.querySelector('.recording .badge.live')).toBeNull();
    collect({ ...stopResult(''), error: REASON });
    await settle();
  });

  it('a dictation ending in the same core is no recording of the page to collect', async () => {
    bridge.emit('streaming-status', { is_recording: true, duration: 1, error: null });
    bridge.emit('streaming-status', { is_recording: false, duration: 2, error: null });
    await settle();
    expect(bridge.callsOf('stop_streaming')).toHaveLength(0);
  });
});

describe('leaving the panel', () => {
  it('while its listeners are being set up ends them all once they are there', async () => {
    if (panel) unmount(panel);
    panel = undefined;
    // Each registration waits until released: the panel is gone before any of them is in place.
    const shell = window.__corvel__!;
    const listen = shell.listen.bind(shell);
    const held: (() => void)[] = [];
    shell.listen = (event, handler) => new Promise((resolve) => held.push(() => void listen(event, handler).then(resolve)));
    panel = mount(TranscriptionPanel, { target });
    await settle();
    expect(held.length).toBeGreaterThan(0);
    unmount(panel);
    panel = undefined;
    while (held.length) {
      held.shift()!();
      await settle();
    }
    for (const event of ['transcription-update', 'streaming-status', 'audio-level', 'recording-device-silent', 'audio-devices-changed']) {
      expect(bridge.listenerCount(event), event).toBe(0);
    }
  });
});

describe('a server that failed to start', () => {
  const lines = ['Loading model', 'Traceback (most recent call last):', '  File "server.py", line 3', 'import mlx', 'ModuleNotFoundError', 'RuntimeError: no usable device'];
  const failed = { status: 'error', message: 'Service failed to start. Please try again.', progress: null, errorCode: 'E002', detail: lines.join('\n') };

  it('shows the last lines of its output under the message, the whole output unfolded, and copies code, message and output', async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (text: string) => void written.push(text) }, configurable: true });
    serviceLoading.set(failed);
    await settle();
    const card = () => target.querySelector('.service-card.error')!;
    expect(card().querySelector('.service-message')?.textContent?.replace(/\s+/g, ' ').trim()).toBe('[E002] Service failed to start. Please try again.');
    expect(card().querySelector('.detail')?.textContent).toBe(lines.slice(-3).join('\n'));

    button('Show all 6 lines')!.click();
    await settle();
    expect(card().querySelector('.detail')?.textContent).toBe(lines.join('\n'));
    expect(button('Show last 3 lines')?.getAttribute('aria-expanded')).toBe('true');

    button('Copy Error')!.click();
    await settle();
    expect(written).toEqual([`[E002] Service failed to start. Please try again.\n\n${lines.join('\n')}`]);
    serviceLoading.set(null);
  });

  it('shows a short detail whole, with nothing to unfold', async () => {
    serviceLoading.set({ ...failed, errorCode: 'E001', detail: 'No such file or directory' });
    await settle();
    expect(target.querySelector('.service-card.error .detail')?.textContent).toBe('No such file or directory');
    expect(target.querySelector('.service-card.error .fold')).toBeNull();
    serviceLoading.set(null);
  });
});
