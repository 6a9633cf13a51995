// The user's preferences, each kept as JSON text under its own local-storage key. Every loader runs
// once when the page's script loads and falls back to the defaults for what it cannot read.
import { get, writable } from 'svelte/store';
import { isObject, persistedStore, readStored } from './persisted';
import { loadTheme, THEME_KEY, type Theme } from './storedTheme';

export { loadTheme, THEME_KEY, type Theme };

export const SETTINGS_KEY = 'corvel-voice-settings';
export const AUDIO_SETTINGS_KEY = 'corvel-voice-audio-settings';
export const DICTATION_SETTINGS_KEY = 'corvel-voice-dictation-settings';
export const MEETING_SETTINGS_KEY = 'corvel-voice-meeting-settings';
export const INPUT_DEVICE_KEY = 'corvel-voice-input-device';

export interface Settings {
  model_type: string;
  language: string;
  enable_diarization: boolean;
  enable_aligner: boolean;
  auto_refine: boolean;
  hotwords: string;
  [other: string]: unknown;
}

export interface AudioSettings {
  sample_rate: number;
  output_format: string;
  copy_audio_files: boolean;
  [other: string]: unknown;
}

export interface DictationSettings {
  hotkey: string;
  model_id: string;
  language: string;
  auto_save: boolean;
  review_countdown: boolean;
  remove_hesitations: boolean;
  auto_copy_clipboard: boolean;
  [other: string]: unknown;
}

export interface MeetingSettings {
  enabled: boolean;
  local_name: string;
  remote_name: string;
  [other: string]: unknown;
}

export const defaultSettings = (): Settings => ({
  model_type: 'qwen3',
  language: 'english',
  enable_diarization: false,
  enable_aligner: false,
  auto_refine: false,
  hotwords: '',
});

export const defaultAudioSettings = (): AudioSettings => ({
  sample_rate: 16000,
  output_format: 'txt',
  copy_audio_files: true,
});

export const defaultDictationSettings = (): DictationSettings => ({
  hotkey: 'Alt+Space',
  model_id: '',
  language: '',
  auto_save: false,
  review_countdown: true,
  remove_hesitations: false,
  auto_copy_clipboard: true,
});

export const defaultMeetingSettings = (): MeetingSettings => ({
  enabled: false,
  local_name: '我',
  remote_name: '對方',
});

// A stored object is taken as it stands (the stores trust what they wrote themselves); `repair`
// mends only the fields its loader names. Anything that is not an object counts as unreadable,
// which is logged under `failureLog` (when there is one) and gives the defaults.
function loadStoredObject<T extends object>(
  key: string,
  defaults: () => T,
  failureLog: string | null,
  repair: (stored: T) => void = () => {},
): T {
  try {
    const stored = readStored(key);
    if (stored === undefined) return defaults();
    if (!isObject(stored)) throw new Error('not an object');
    const loaded = { ...stored } as T;
    repair(loaded);
    return loaded;
  } catch (error) {
    if (failureLog !== null) console.error(failureLog, error);
    return defaults();
  }
}

export function loadSettings(): Settings {
  return loadStoredObject(SETTINGS_KEY, defaultSettings, 'Failed to load settings:', (settings) => {
    if (typeof settings.hotwords !== 'string') settings.hotwords = '';
  });
}

export function loadAudioSettings(): AudioSettings {
  return loadStoredObject(AUDIO_SETTINGS_KEY, defaultAudioSettings, 'Failed to load audio settings:');
}

export function loadDictationSettings(): DictationSettings {
  return loadStoredObject(DICTATION_SETTINGS_KEY, defaultDictationSettings, 'Failed to load dictation settings:', (settings) => {
    const defaults = defaultDictationSettings();
    for (const field of ['review_countdown', 'remove_hesitations', 'auto_copy_clipboard'] as const) {
      if (typeof settings[field] !== 'boolean') settings[field] = defaults[field];
    }
  });
}

export function loadMeetingSettings(): MeetingSettings {
  return loadStoredObject(MEETING_SETTINGS_KEY, defaultMeetingSettings, null);
}

export function loadInputDeviceId(): string | null {
  try {
    const stored = readStored(INPUT_DEVICE_KEY);
    return typeof stored === 'string' ? stored : null;
  } catch (error) {
    console.error('Failed to load input device:', error);
    try {
      localStorage.removeItem(INPUT_DEVICE_KEY);
    } catch {
      // nothing more to do: the default device is used
    }
    return null;
  }
}

export const settings = persistedStore<Settings>(SETTINGS_KEY, loadSettings());
export const audioSettings = persistedStore<AudioSettings>(AUDIO_SETTINGS_KEY, loadAudioSettings());
export const dictationSettings = persistedStore<DictationSettings>(DICTATION_SETTINGS_KEY, loadDictationSettings());
export const theme = persistedStore<Theme>(THEME_KEY, loadTheme());
export const selectedInputDeviceId = persistedStore<string | null>(INPUT_DEVICE_KEY, loadInputDeviceId());

// The meeting settings are written by their own subscription: a failed write is not worth a log line.
export const meetingSettings = writable<MeetingSettings>(loadMeetingSettings());
meetingSettings.subscribe((value) => {
  try {
    localStorage.setItem(MEETING_SETTINGS_KEY, JSON.stringify(value));
  } catch {
    // ignored
  }
});

export const meetingMode = writable<boolean>(get(meetingSettings).enabled === true);

export function updateAudioSettings(fields: Partial<AudioSettings>): void {
  audioSettings.update((current) => ({ ...current, ...fields }));
}

export function updateDictationSettings(fields: Partial<DictationSettings>): void {
  dictationSettings.update((current) => ({ ...current, ...fields }));
}

export function toggleTheme(): void {
  theme.update((current) => (current === 'dark' ? 'light' : 'dark'));
}
