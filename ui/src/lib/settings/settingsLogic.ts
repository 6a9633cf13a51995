import { invoke } from '../../bridge';
import { updateDictationSettings, type DictationSettings } from '../stores/preferences';
import type { CatalogModel, DownloadProgress } from '../stores/models';
import {
  checkAllPermissions,
  checkDictationPermissions,
  openSystemPreferences,
  requestDictationPermissions,
  requestMicrophonePermission,
} from '../stores/permissions';

export type SettingsTab = 'models' | 'general' | 'about';

/** The organisation page on the model hub that publishes the catalog's models. */
export const MODEL_HUB_PAGE: string = import.meta.env.VITE_MODEL_HUB_PAGE ?? 'https://huggingface.co/mlx-community';

export function openLink(url: string): Promise<void> {
  return invoke<null>('plugin:opener|open_url', { url }).then(
    () => undefined,
    (error) => console.error('Failed to open link:', error),
  );
}

export const SAMPLE_RATES = [
  { value: 16000, label: '16 kHz' },
  { value: 22050, label: '22.05 kHz' },
  { value: 44100, label: '44.1 kHz' },
  { value: 48000, label: '48 kHz' },
] as const;

export const OUTPUT_FORMATS = [
  { value: 'txt', label: 'Plain Text (.txt)' },
  { value: 'srt', label: 'Subtitles (.srt)' },
  { value: 'vtt', label: 'WebVTT (.vtt)' },
  { value: 'json', label: 'JSON (.json)' },
] as const;

export type DictationSwitch = 'auto_save' | 'review_countdown' | 'remove_hesitations' | 'auto_copy_clipboard';

export const DICTATION_SWITCHES: {
  key: DictationSwitch;
  command: string;
  label: string;
  description: string;
}[] = [
  { key: 'auto_save', command: 'set_dictation_auto_save', label: 'Auto-save to History', description: 'Save dictation sessions to transcription history' },
  { key: 'review_countdown', command: 'set_review_countdown', label: 'Review Before Paste', description: 'Show a 3-second preview before auto-pasting into the target app' },
  { key: 'remove_hesitations', command: 'set_remove_hesitations', label: 'Remove Hesitations', description: 'Remove meaningless hesitation sounds (嗯, 啊, 呃, 哦) during refinement' },
  { key: 'auto_copy_clipboard', command: 'set_auto_copy_clipboard', label: 'Auto-copy to Clipboard', description: 'Automatically copy transcription to clipboard after processing' },
];

// The log names the preference as the core calls it.
const LOG_NAMES: Record<DictationSwitch, string> = {
  auto_save: 'dictation_auto_save',
  review_countdown: 'review_countdown',
  remove_hesitations: 'remove_hesitations',
  auto_copy_clipboard: 'auto_copy_clipboard',
};

/** Stores the switch first, so the choice is kept even when the core refuses it. */
export async function setDictationSwitch(key: DictationSwitch, enabled: boolean): Promise<void> {
  updateDictationSettings({ [key]: enabled } as Partial<DictationSettings>);
  const command = DICTATION_SWITCHES.find((s) => s.key === key)!.command;
  try {
    await invoke(command, { enabled });
  } catch (error) {
    console.error(`Failed to set ${LOG_NAMES[key]}:`, error);
  }
}

export type ModelRowState =
  | { kind: 'active' }
  | { kind: 'downloading'; progress: DownloadProgress }
  | { kind: 'failed'; reason: string; partial: boolean }
  | { kind: 'incomplete' }
  | { kind: 'download' };

export function modelRowState(
  model: CatalogModel,
  downloading: Record<string, DownloadProgress>,
  failed: Record<string, string>,
): ModelRowState {
  if (model.downloaded) return { kind: 'active' };
  const progress = downloading[model.id];
  if (progress) return { kind: 'downloading', progress };
  if (model.id in failed) return { kind: 'failed', reason: failed[model.id], partial: model.partial };
  if (model.partial) return { kind: 'incomplete' };
  return { kind: 'download' };
}

export const RECHECK_AFTER_ENABLE_MS = 2000;

export async function enableAccessibility(): Promise<void> {
  await requestDictationPermissions();
  setTimeout(() => void checkDictationPermissions(), RECHECK_AFTER_ENABLE_MS);
}

/** A refused prompt leaves only the system's settings, so those open at once. */
export async function enableMicrophone(): Promise<void> {
  const answer = await requestMicrophonePermission();
  if (answer === 'denied') await openSystemPreferences('microphone');
  setTimeout(() => void checkAllPermissions(), RECHECK_AFTER_ENABLE_MS);
}

/** The shortcut rows of the About tab; the pages list them, the dictation key belongs to the core. */
export const SHORTCUTS: { action: string; keys: string[] }[] = [
  { action: 'Start/Stop Recording', keys: ['Ctrl', 'R'] },
  { action: 'Save Transcription', keys: ['Ctrl', 'S'] },
  { action: 'Open Settings', keys: ['Ctrl', ','] },
  { action: 'Cancel / Go Back', keys: ['Esc'] },
  { action: 'Start/Stop Dictation', keys: ['Right Ctrl'] },
];

/** The dictation hotkey: Right Control pressed and released on its own. */
export const DICTATION_KEY = 'Right Ctrl';

/** Catalog sizes as the desktop writes them: decimal units, one decimal below 10. */
export function formatBytes(bytes: number): string {
  const units = ['B', 'kB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  // 999.6 kB would print as "1000 kB": it is 1.0 MB.
  while (value >= 999.5 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const tenths = Math.round(value * 10) / 10;
  const shown = unit === 0 || tenths >= 10 ? Math.round(value).toString() : tenths.toFixed(1);
  return `${shown} ${units[unit]}`;
}
