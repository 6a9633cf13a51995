import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { findButton, render, type, type Mounted } from '../../testing/dom';
import SettingsPage from './SettingsPage.svelte';
import { audioSettings, dictationSettings, settings } from '../stores/preferences';
import { resetPermissionState } from '../stores/permissions';
import { diarizationModelsReady } from '../stores/diarization';
import { modelState } from '../stores/models';

interface Model {
  id: string;
  name: string;
  category: 'asr' | 'llm';
}

const SPEECH: Model = { id: 'qwen3-asr', name: 'Qwen3 ASR 0.6B', category: 'asr' };
const WHISPER: Model = { id: 'whisper-small', name: 'Whisper Small', category: 'asr' };
const LLM: Model = { id: 'qwen-chat', name: 'Qwen Chat', category: 'llm' };

let bridge: MockBridge;
let view: Mounted;
let catalog: Model[];
let statuses: { id: string; isDownloaded: boolean; isPartial: boolean }[];

function catalogEntry(m: Model) {
  return { ...m, description: '', hf_repo: `org/${m.id}`, size: '1 GB', size_bytes: 1, model_type: 'qwen3', languages: [] };
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  catalog = [SPEECH, WHISPER, LLM];
  statuses = [];
  diarizationModelsReady.set(false);
  resetPermissionState();
  bridge = installMockBridge({
    get_available_models: () => catalog.map(catalogEntry),
    get_model_status: () => statuses,
    check_dictation_permissions: () => true,
    check_all_permissions: () => ({ accessibility: 'granted', microphone: 'not_determined' }),
    check_diarization_models: () => false,
    download_model: () => new Promise(() => {}),
    cancel_download: () => null,
    delete_model: () => null,
  });
});

afterEach(() => {
  view?.destroy();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function open(): Promise<void> {
  view = render(SettingsPage);
  await vi.waitFor(() => expect(bridge.callsOf('check_diarization_models')).toHaveLength(1));
  flushSync();
}

const row = (id: string) => view.query(`[data-model-id="${id}"]`)!;
const rowText = (id: string) => row(id).textContent!.replace(/\s+/g, ' ').trim();
const rowButton = (id: string, name: string) =>
  [...row(id).querySelectorAll('button')].find((b) => b.textContent?.trim() === name)!;

describe('models tab', () => {
  it('without any model: hint and highlighted section; a language model download removes both', async () => {
    await open();
    expect(view.text()).toContain('Download at least one model to start transcribing');
    expect(view.query('.group.highlight')).not.toBeNull();
    bridge.emit('download-progress', { modelId: LLM.id, downloadedBytes: 1, totalBytes: 1, percent: 100, status: 'completed' });
    flushSync();
    expect(view.text()).not.toContain('Download at least one model');
    expect(view.query('.group.highlight')).toBeNull();
    expect(rowText(LLM.id)).toContain('Active');
  });

  it('a download shows progress from the core, and can be cancelled', async () => {
    await open();
    rowButton(SPEECH.id, 'Download').click();
    flushSync();
    expect(rowText(SPEECH.id)).toContain('Fetching file list...');
    bridge.emit('download-progress', { modelId: SPEECH.id, downloadedBytes: 5, totalBytes: 10, percent: 45.6, status: 'downloading' });
    flushSync();
    expect(rowText(SPEECH.id)).toContain('Downloading... 46%');
    expect(row(SPEECH.id).querySelector('[role=progressbar]')!.getAttribute('aria-valuenow')).toBe('45.6');

    rowButton(SPEECH.id, 'Cancel').click();
    await vi.waitFor(() => expect(rowButton(SPEECH.id, 'Download')).toBeDefined());
    expect(bridge.callsOf('cancel_download')).toEqual([{ modelId: SPEECH.id }]);
  });

  it('a failed download shows its reason and Retry until the next attempt; a cancelled one does not', async () => {
    const reason = 'Failed to fetch file list: Could not resolve host: huggingface.co';
    const answers: ((error: Error) => void)[] = [];
    bridge.handle('download_model', () => new Promise((_resolve, reject) => answers.push(reject)));
    await open();
    rowButton(WHISPER.id, 'Download').click();
    answers[0](new Error(reason));
    await vi.waitFor(() => expect(rowText(WHISPER.id)).toBe(`${WHISPER.name} ${reason} Retry`));
    expect(row(WHISPER.id).querySelector('[role=alert]')!.textContent).toBe(get(modelState).error);

    rowButton(WHISPER.id, 'Retry').click();
    flushSync();
    expect(rowText(WHISPER.id)).not.toContain(reason);
    expect(rowText(WHISPER.id)).toContain('Fetching file list...');
    rowButton(WHISPER.id, 'Cancel').click();
    answers[1](new Error('Download cancelled'));
    await vi.waitFor(() => expect(get(modelState).error).toBe('Download cancelled'));
    flushSync();
    expect(rowText(WHISPER.id)).toMatch(/Download$/);
  });

  it.each([
    ['downloaded', { isDownloaded: true, isPartial: false }, 'Active Delete'],
    ['left partly on disk', { isDownloaded: false, isPartial: true }, 'Incomplete Retry Delete'],
    ['absent', { isDownloaded: false, isPartial: false }, 'Download'],
  ])('a model %s shows %j', async (_label, status, actions) => {
    statuses = [{ id: SPEECH.id, ...status }];
    await open();
    expect(rowText(SPEECH.id)).toMatch(new RegExp(`${actions}$`));
  });

  it('delete asks first: Cancel keeps the model, Delete in the dialog removes it', async () => {
    statuses = [{ id: SPEECH.id, isDownloaded: true, isPartial: false }];
    await open();
    const dialog = () => view.query('[role=alertdialog]');
    rowButton(SPEECH.id, 'Delete').click();
    flushSync();
    expect(dialog()?.textContent).toContain(`Delete ${SPEECH.name}?`);
    findButton(dialog()!, 'Cancel')!.click();
    flushSync();
    expect(dialog()).toBeNull();
    expect(bridge.callsOf('delete_model')).toEqual([]);

    rowButton(SPEECH.id, 'Delete').click();
    flushSync();
    findButton(dialog()!, 'Delete')!.click();
    await vi.waitFor(() => expect(rowText(SPEECH.id)).toMatch(/Download$/));
    expect(dialog()).toBeNull();
    expect(bridge.callsOf('delete_model')).toEqual([{ modelId: SPEECH.id }]);
  });

  it('the speaker models show as a last "Speaker ID" row only when present', async () => {
    await open();
    expect(view.text()).not.toContain('Speaker ID');
    diarizationModelsReady.set(true);
    flushSync();
    const rows = [...view.query('section')!.querySelectorAll('li')];
    expect(rows.at(-1)!.textContent).toMatch(/Speaker ID\s*Active/);
  });

  it('a catalog without language models has no language section', async () => {
    catalog = [SPEECH];
    await open();
    expect(view.text()).not.toContain('LANGUAGE MODELS');
  });
});

describe('ASR tab', () => {
  async function openAsr(): Promise<void> {
    await open();
    view.button('ASR').click();
    flushSync();
  }

  it('stores the sample rate as an integer, the format and the vocabulary', async () => {
    await openAsr();
    const rate = view.query<HTMLSelectElement>('#sample-rate')!;
    rate.value = '22050';
    rate.dispatchEvent(new Event('change', { bubbles: true }));
    expect(get(audioSettings).sample_rate).toBe(22050);
    expect(JSON.parse(localStorage.getItem('corvel-voice-audio-settings')!).sample_rate).toBe(22050);

    type(view.query<HTMLTextAreaElement>('#hotwords')!, 'Corvelion, PipeWire');
    expect(get(settings).hotwords).toBe('Corvelion, PipeWire');
  });

  it.each([
    ['Auto-save to History', 'auto_save', 'set_dictation_auto_save'],
    ['Review Before Paste', 'review_countdown', 'set_review_countdown'],
    ['Remove Hesitations', 'remove_hesitations', 'set_remove_hesitations'],
    ['Auto-copy to Clipboard', 'auto_copy_clipboard', 'set_auto_copy_clipboard'],
  ] as const)('"%s" stores %s and tells the core, keeping the choice when the core fails', async (_label, key, command) => {
    bridge.handle(command, () => {
      throw new Error('not now');
    });
    await openAsr();
    const toggle = view.query<HTMLInputElement>(`#switch-${key}`)!;
    const wanted = !toggle.checked;
    toggle.click();
    await vi.waitFor(() => expect(bridge.callsOf(command)).toEqual([{ enabled: wanted }]));
    expect(get(dictationSettings)[key]).toBe(wanted);
    await vi.waitFor(() =>
      expect(console.error).toHaveBeenCalledWith(expect.stringMatching(/^Failed to set \w+:$/), expect.any(Error)),
    );
  });

  it('a refused microphone prompt opens the system settings and the row then offers "Open Settings"', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    bridge.handle('request_microphone_permission', () => 'denied');
    bridge.handle('open_system_preferences', () => null);
    bridge.handle('check_all_permissions', () => ({ accessibility: 'granted', microphone: 'not_determined', soundSettings: true }));
    await openAsr();
    const microphoneRow = () => view.query('[data-testid=microphone-row]')!;
    const labels = () => [...microphoneRow().querySelectorAll('button')].map((b) => b.textContent!.trim());
    await vi.waitFor(() => {
      flushSync();
      expect(labels()).toEqual(['Enable']);
    });
    [...microphoneRow().querySelectorAll('button')][0].click();
    await vi.waitFor(() => expect(bridge.callsOf('open_system_preferences')).toEqual([{ pane: 'microphone' }]));
    flushSync();
    expect(labels()).toEqual(['Check Again', 'Open Settings']);
    const reason = 'The audio server is not answering: Connection refused';
    bridge.handle('check_all_permissions', () => ({ accessibility: 'granted', microphone: 'denied', microphoneReason: reason, soundSettings: false }));
    const checks = bridge.callsOf('check_all_permissions').length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.callsOf('check_all_permissions')).toHaveLength(checks + 1);
    flushSync();
    // Without sound settings on this desktop there is nothing to open, only a check again.
    expect(labels()).toEqual(['Check Again']);
    expect(view.query('[data-testid=microphone-reason]')?.textContent).toBe(reason);
  });

  it('says why dictation cannot work here in place of an Enable that cannot help', async () => {
    const reason = 'The X display ":1" has no XTest extension: pasting the text needs it';
    bridge.handle('check_dictation_permissions', () => false);
    bridge.handle('check_all_permissions', () => ({ accessibility: 'denied', microphone: 'granted', accessibilityReason: reason }));
    await openAsr();
    await vi.waitFor(() => {
      flushSync();
      expect(view.query('[data-testid=accessibility-reason]')?.textContent).toBe(reason);
    });
    expect(view.query('[data-testid=accessibility-row]')!.querySelector('button')).toBeNull();
  });

  it('shows the Linux dictation key', async () => {
    await openAsr();
    expect(view.text()).toContain('Right Ctrl');
    expect(view.query('[data-testid=accessibility-row]')!.textContent).toContain('Granted');
  });
});

describe('about tab', () => {
  it('lists the shortcuts with their keys', async () => {
    await open();
    view.button('About').click();
    flushSync();
    const rows = [...view.target.querySelectorAll('li')].map((li) => li.textContent!.replace(/\s+/g, ' ').trim());
    expect(rows).toEqual([
      'Start/Stop Recording Ctrl+R',
      'Save Transcription Ctrl+S',
      'Open Settings Ctrl+,',
      'Cancel / Go Back Esc',
      'Start/Stop Dictation Right Ctrl',
    ]);
  });

  it('opens on the Models tab each time', async () => {
    await open();
    view.button('About').click();
    view.destroy();
    await open();
    expect(view.button('Models').getAttribute('aria-selected')).toBe('true');
  });
});
