import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { installMockBridge, type MockBridge } from './testing/mockBridge';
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
