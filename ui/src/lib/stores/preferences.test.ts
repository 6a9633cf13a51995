import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';

// The loaders run when the module loads: each case prepares local storage, then loads it afresh.
async function freshPreferences() {
  vi.resetModules();
  return import('./preferences');
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('stored preferences', () => {
  it('writes every default at first start', async () => {
    await freshPreferences();
    const stored = (key: string) => JSON.parse(localStorage.getItem(key)!);
    expect(stored('corvel-voice-settings')).toEqual({
      model_type: 'qwen3', language: 'english', enable_diarization: false, enable_aligner: false, auto_refine: false, hotwords: '',
    });
    expect(stored('corvel-voice-audio-settings')).toEqual({ sample_rate: 16000, output_format: 'txt', copy_audio_files: true });
    expect(stored('corvel-voice-dictation-settings')).toEqual({
      hotkey: 'Alt+Space', model_id: '', language: '', auto_save: false, review_countdown: true, remove_hesitations: false, auto_copy_clipboard: true,
    });
    expect(stored('corvel-voice-meeting-settings')).toEqual({ enabled: false, local_name: '我', remote_name: '對方' });
    expect(stored('corvel-voice-theme')).toBe('dark');
    expect(stored('corvel-voice-input-device')).toBeNull();
  });

  it.each<[string, string, string | null, (p: Awaited<ReturnType<typeof freshPreferences>>) => unknown, unknown]>([
    ['hotwords that are not text become empty, the rest stays', 'corvel-voice-settings', '{"language":"japanese","hotwords":5,"extra":1}',
      (p) => get(p.settings), { language: 'japanese', hotwords: '', extra: 1 }],
    ['unreadable settings give the defaults', 'corvel-voice-settings', '{nope', (p) => get(p.settings).model_type, 'qwen3'],
    ['dictation switches that are not booleans get their defaults', 'corvel-voice-dictation-settings',
      '{"auto_save":"true","review_countdown":"no","remove_hesitations":1,"auto_copy_clipboard":false}',
      (p) => get(p.dictationSettings), { auto_save: 'true', review_countdown: true, remove_hesitations: false, auto_copy_clipboard: false }],
    ['a stored light theme is read back', 'corvel-voice-theme', '"light"', (p) => get(p.theme), 'light'],
    ['an unknown theme gives dark', 'corvel-voice-theme', '"blue"', (p) => get(p.theme), 'dark'],
    ['a meeting object that is not JSON gives its defaults', 'corvel-voice-meeting-settings', 'x', (p) => get(p.meetingSettings).remote_name, '對方'],
    ['meeting mode starts from the stored switch', 'corvel-voice-meeting-settings', '{"enabled":true,"local_name":"A","remote_name":"B"}',
      (p) => get(p.meetingMode), true],
    ['an unreadable device id gives none', 'corvel-voice-input-device', '{bad', (p) => get(p.selectedInputDeviceId), null],
  ])('%s', async (_name, key, text, read, expected) => {
    if (text !== null) localStorage.setItem(key, text);
    const preferences = await freshPreferences();
    expect(read(preferences)).toEqual(expected);
  });

  it('toggles the theme and stores it', async () => {
    const { theme, toggleTheme } = await freshPreferences();
    toggleTheme();
    expect(get(theme)).toBe('light');
    expect(localStorage.getItem('corvel-voice-theme')).toBe('"light"');
  });
});

describe('input devices', () => {
  let bridge: MockBridge;
  afterEach(() => bridge.uninstall());

  it('an unreadable stored device is removed and the default one chosen once the list arrives', async () => {
    localStorage.setItem('corvel-voice-input-device', '{bad');
    bridge = installMockBridge({
      get_audio_input_devices: () => [
        { id: 'usb', name: 'USB', isDefault: false },
        { id: 'builtin', name: 'Built-in', isDefault: true },
      ],
    });
    const preferences = await freshPreferences();
    const devices = await import('./devices');
    await devices.loadInputDevices();
    expect(get(preferences.selectedInputDeviceId)).toBe('builtin');
    expect(get(devices.selectedInputDevice)?.name).toBe('Built-in');
  });

  it('a stored device that is gone stays chosen and shows as none', async () => {
    localStorage.setItem('corvel-voice-input-device', '"gone"');
    bridge = installMockBridge({ get_audio_input_devices: () => [{ id: 'builtin', name: 'Built-in', isDefault: true }] });
    const preferences = await freshPreferences();
    const devices = await import('./devices');
    await devices.loadInputDevices();
    expect(get(preferences.selectedInputDeviceId)).toBe('gone');
    expect(get(devices.selectedInputDevice)).toBeNull();
  });

  it('a failed device query leaves one default microphone', async () => {
    bridge = installMockBridge({ get_audio_input_devices: () => { throw new Error('no audio server'); } });
    await freshPreferences();
    const devices = await import('./devices');
    await devices.loadInputDevices();
    expect(get(devices.availableInputDevices)).toEqual([{ id: 'default', name: 'Default Microphone', isDefault: true }]);
  });
});
