import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from './testing/mockBridge';
import { press } from './testing/dom';
import { chooseFiles, fileRun, resetFileRunForTests } from './lib/transcription/fileRun';
import { isRecording } from './lib/stores/streaming';
import { navigationState, showHistoryDetail, showSettings, switchMainTab } from './lib/navigation';
import { permissionState } from './lib/stores/permissions';
import App from './App.svelte';

let app: ReturnType<typeof mount> | undefined;
let bridge: MockBridge;
let target: HTMLElement;

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
};

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  navigationState.set({ view: 'main', historyRecordId: null, mainTab: 'transcribe' });
  isRecording.set(false);
  resetFileRunForTests();
  permissionState.update((s) => ({ ...s, setupSkipped: true }));
  bridge = installMockBridge({
    list_history_records: () => [],
    get_history_count: () => 0,
    check_all_permissions: () => ({ accessibility: 'granted', microphone: 'granted' }),
    set_current_language: () => null,
    set_review_countdown: () => null,
    set_dictation_auto_save: () => null,
    set_remove_hesitations: () => null,
    set_auto_copy_clipboard: () => null,
    get_supported_models: () => ['qwen3'],
    get_supported_languages: () => ['english'],
    get_audio_input_devices: () => [],
    get_available_models: () => [],
    get_model_status: () => [],
    get_history_record: () => null,
  });
  target = document.body.appendChild(document.createElement('div'));
});

afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
  bridge.uninstall();
  vi.restoreAllMocks();
});

it('shows the header and the transcription panel, and the record page without the header', async () => {
  app = mount(App, { target });
  await settle();
  expect(target.querySelector('.app-header')).not.toBeNull();
  expect(target.textContent).toContain('Start Recording');
  expect(target.textContent).toContain('No transcriptions yet');

  showHistoryDetail('missing');
  await settle();
  expect(target.querySelector('.app-header')).toBeNull();
  expect(target.textContent).toContain('--:-- duration');
  expect(target.textContent).toContain('No transcript segments available');
});

it('tears a view down with its listeners when another is shown', async () => {
  app = mount(App, { target });
  await settle();
  expect(bridge.listenerCount('transcription-update')).toBe(1);
  switchMainTab('chat');
  await settle();
  expect(bridge.listenerCount('transcription-update')).toBe(0);
  showSettings();
  await settle();
  expect(target.querySelector('[aria-label="Settings"]')).not.toBeNull();
});

it('shows the setup page alone on a first start', async () => {
  permissionState.update((s) => ({ ...s, setupSkipped: false, setupCompleted: false }));
  app = mount(App, { target });
  await settle();
  expect(target.querySelector('.app-header')).toBeNull();
  expect(target.querySelector('[aria-label="Setup"]')).not.toBeNull();
});

describe('the listed shortcuts', () => {
  const key = (key: string, ctrlKey = false) => press(document.body, key, { ctrlKey });
  const model = { id: 'qwen3-asr', name: 'Qwen3 ASR', description: '', hf_repo: '', category: 'asr', size: '', size_bytes: 0, model_type: 'qwen3', languages: [] };
  const withModel = () => {
    bridge.handle('get_available_models', () => [model]);
    bridge.handle('get_model_status', () => [{ id: 'qwen3-asr', isDownloaded: true, isPartial: false }]);
    bridge.handle('set_preferred_model', () => null);
    bridge.handle('start_streaming', () => null);
    bridge.handle('stop_streaming', () => ({
      text: 'Hello.', segments: null, audioPath: '/tmp/corvel-voice/recording_1.wav', transcribedDuration: 0,
      remoteText: '', remoteSegments: null, remoteAudioPath: null, remoteTranscribedDuration: 0,
    }));
    bridge.handle('create_history_record', () => 'id');
    bridge.handle('process_record', () => null);
    bridge.handle('delete_temp_file', () => null);
  };

  it('Ctrl+, opens the settings from the main view, Esc goes back from the settings and the record page', async () => {
    app = mount(App, { target });
    await settle();
    key(',', true);
    expect(get(navigationState).view).toBe('settings');
    key(',', true);
    expect(get(navigationState).view).toBe('settings');
    key('Escape');
    expect(get(navigationState).view).toBe('main');
    showHistoryDetail('missing');
    await settle();
    key(',', true);
    expect(get(navigationState).view).toBe('history-detail');
    key('Escape');
    expect(get(navigationState).view).toBe('main');
  });

  it('do nothing while a dialog is open', async () => {
    app = mount(App, { target });
    await settle();
    (target.querySelector('button[aria-label="Send feedback"]') as HTMLButtonElement).click();
    flushSync();
    key(',', true);
    expect(get(navigationState).view).toBe('main');
  });

  it('Ctrl+R starts and stops a recording, Ctrl+S stops and saves it; neither starts one where there is no record button', async () => {
    withModel();
    app = mount(App, { target });
    await settle();
    key('s', true);
    await settle();
    expect(bridge.callsOf('start_streaming')).toHaveLength(0);
    expect(key('r', true).defaultPrevented).toBe(true);
    await settle();
    expect(bridge.callsOf('start_streaming')).toHaveLength(1);
    expect(target.querySelector('.recording')).not.toBeNull();
    key('r', true);
    await settle();
    expect(bridge.callsOf('stop_streaming')).toHaveLength(1);
    expect(get(navigationState).view).toBe('history-detail');

    switchMainTab('transcribe');
    await settle();
    key('R', true);
    await settle();
    key('s', true);
    await settle();
    expect(bridge.callsOf('stop_streaming')).toHaveLength(2);
    expect(bridge.callsOf('create_history_record')).toHaveLength(2);

    // The chat and the file mode have no record button.
    switchMainTab('chat');
    await settle();
    expect(key('r', true).defaultPrevented).toBe(false);
    switchMainTab('transcribe');
    await settle();
    [...target.querySelectorAll('button[role=tab]')].find((b) => b.textContent?.trim() === 'File Import')!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    flushSync();
    key('r', true);
    await settle();
    expect(bridge.callsOf('start_streaming')).toHaveLength(2);
  });

  it('Esc cancels the file being transcribed and nothing on the idle panel', async () => {
    withModel();
    let finish: (value: null) => void = () => {};
    bridge.handle('get_file_info', (args) => ({ name: 'a.wav', path: args.filePath, sizeBytes: 1, sizeDisplay: '1 B', extension: 'wav', durationSecs: 1, durationDisplay: '0:01' }));
    bridge.handle('transcribe_file_streaming', () => new Promise((resolve) => (finish = resolve)));
    app = mount(App, { target });
    await settle();
    expect(key('Escape').defaultPrevented).toBe(false);
    [...target.querySelectorAll('button[role=tab]')].find((b) => b.textContent?.trim() === 'File Import')!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    chooseFiles(['/music/a.wav']);
    flushSync();
    (target.querySelector('.file-choice button.suggested') as HTMLButtonElement).click();
    await settle();
    expect(target.querySelector('.file-view')).not.toBeNull();
    key('Escape');
    await settle();
    expect(target.querySelector('.file-view')).toBeNull();
    expect(get(fileRun).transcribing).toBe(false);
    finish(null);
  });
});
