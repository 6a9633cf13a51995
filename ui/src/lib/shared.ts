// The page-wide stores these views read. Temporary minimal forms until the page root's own stores
// are merged; then this module only re-exports them.
import { derived, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../bridge';

export type View = 'main' | 'settings' | 'history-detail' | 'setup';
export type MainTab = 'transcribe' | 'chat';
export interface NavigationState {
  view: View;
  historyRecordId: string | null;
  mainTab: MainTab;
}
export const navigationState = writable<NavigationState>({ view: 'main', historyRecordId: null, mainTab: 'transcribe' });
export const currentView = derived(navigationState, (s) => s.view);
export const mainTab = derived(navigationState, (s) => s.mainTab);
export const showMain = () => navigationState.update((s) => ({ ...s, view: 'main', historyRecordId: null }));
export const showSettings = () => navigationState.update((s) => ({ ...s, view: 'settings', historyRecordId: null }));
export const showSetup = () => navigationState.update((s) => ({ ...s, view: 'setup', historyRecordId: null }));
export const switchMainTab = (tab: MainTab) =>
  navigationState.update((s) => ({ ...s, view: 'main', historyRecordId: null, mainTab: tab }));

function persisted<T>(key: string, initial: T) {
  let value = initial;
  try {
    const text = localStorage.getItem(key);
    if (text !== null) value = { ...initial, ...JSON.parse(text) };
  } catch {
    /* defaults */
  }
  const store = writable<T>(value);
  store.subscribe((v) => {
    try {
      localStorage.setItem(key, JSON.stringify(v));
    } catch (error) {
      console.error('Failed to save settings:', error);
    }
  });
  return store;
}

export const theme = writable<'light' | 'dark'>('dark');
export const toggleTheme = () => theme.update((t) => (t === 'dark' ? 'light' : 'dark'));

export interface Settings {
  model_type: string;
  language: string;
  enable_diarization: boolean;
  enable_aligner: boolean;
  auto_refine: boolean;
  hotwords: string;
}
export const settings = persisted<Settings>('corvel-voice-settings', {
  model_type: 'qwen3',
  language: 'english',
  enable_diarization: false,
  enable_aligner: false,
  auto_refine: false,
  hotwords: '',
});
export interface AudioSettings {
  sample_rate: number;
  output_format: string;
  copy_audio_files: boolean;
}
export const audioSettings = persisted<AudioSettings>('corvel-voice-audio-settings', {
  sample_rate: 16000,
  output_format: 'txt',
  copy_audio_files: true,
});
export interface DictationSettings {
  hotkey: string;
  model_id: string;
  language: string;
  auto_save: boolean;
  review_countdown: boolean;
  remove_hesitations: boolean;
  auto_copy_clipboard: boolean;
}
export const dictationSettings = persisted<DictationSettings>('corvel-voice-dictation-settings', {
  hotkey: 'Alt+Space',
  model_id: '',
  language: '',
  auto_save: false,
  review_countdown: true,
  remove_hesitations: false,
  auto_copy_clipboard: true,
});
export const updateAudioSettings = (fields: Partial<AudioSettings>) => audioSettings.update((s) => ({ ...s, ...fields }));
export const updateDictationSettings = (fields: Partial<DictationSettings>) =>
  dictationSettings.update((s) => ({ ...s, ...fields }));

export interface ModelEntry {
  id: string;
  name: string;
  description: string;
  hf_repo: string;
  category: string;
  size: string;
  size_bytes: number;
  model_type: string;
  languages: string[];
  downloaded: boolean;
  partial: boolean;
}
export interface DownloadProgress {
  modelId: string;
  downloadedBytes: number;
  totalBytes: number;
  percent: number;
  status: string;
  error?: string | null;
}
interface ModelStateValue {
  available: ModelEntry[];
  downloading: Record<string, DownloadProgress>;
  loading: boolean;
  error: string | null;
}
const models = writable<ModelStateValue>({ available: [], downloading: {}, loading: false, error: null });
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));
const withoutId = (map: Record<string, DownloadProgress>, id: string) => {
  const { [id]: _gone, ...rest } = map;
  return rest;
};
let downloadUnlisten: UnlistenFn | null = null;

function updateDownloadProgress(p: DownloadProgress): void {
  models.update((s) => {
    if (p.status === 'completed')
      return { ...s, downloading: withoutId(s.downloading, p.modelId), available: s.available.map((m) => (m.id === p.modelId ? { ...m, downloaded: true } : m)) };
    if (p.status === 'cancelled') return { ...s, downloading: withoutId(s.downloading, p.modelId) };
    if (p.status === 'error') return { ...s, downloading: withoutId(s.downloading, p.modelId), error: p.error ?? 'Download failed' };
    return { ...s, downloading: { ...s.downloading, [p.modelId]: p } };
  });
}

export const modelState = {
  subscribe: models.subscribe,
  async loadModels() {
    models.update((s) => ({ ...s, loading: true, error: null }));
    try {
      const [catalog, statuses] = await Promise.all([
        invoke<Omit<ModelEntry, 'downloaded' | 'partial'>[]>('get_available_models'),
        invoke<{ id: string; isDownloaded: boolean; isPartial: boolean }[]>('get_model_status'),
      ]);
      const byId = new Map(statuses.map((st) => [st.id, st]));
      models.update((s) => ({
        ...s,
        loading: false,
        available: catalog.map((m) => ({ ...m, downloaded: byId.get(m.id)?.isDownloaded ?? false, partial: byId.get(m.id)?.isPartial ?? false })),
      }));
    } catch (e) {
      models.update((s) => ({ ...s, loading: false, error: message(e) }));
    }
  },
  updateDownloadProgress,
  async downloadModel(modelId: string) {
    models.update((s) => ({ ...s, downloading: { ...s.downloading, [modelId]: { modelId, downloadedBytes: 0, totalBytes: 0, percent: 0, status: 'fetching_file_list' } } }));
    try {
      await invoke('download_model', { modelId });
    } catch (e) {
      models.update((s) => ({ ...s, downloading: withoutId(s.downloading, modelId), error: message(e) }));
    }
  },
  async deleteModel(modelId: string) {
    try {
      await invoke('delete_model', { modelId });
      models.update((s) => ({ ...s, available: s.available.map((m) => (m.id === modelId ? { ...m, downloaded: false } : m)) }));
    } catch (e) {
      models.update((s) => ({ ...s, error: message(e) }));
    }
  },
  async cancelDownload(modelId: string) {
    try {
      await invoke('cancel_download', { modelId });
    } catch (e) {
      console.error('[Models] Cancel error:', e);
    }
    models.update((s) => ({ ...s, downloading: withoutId(s.downloading, modelId) }));
  },
  async setupDownloadListener() {
    downloadUnlisten = await listen<DownloadProgress>('download-progress', updateDownloadProgress);
  },
  removeDownloadListener() {
    downloadUnlisten?.();
    downloadUnlisten = null;
  },
};
export const availableModels = derived(modelState, (s) => s.available);
export const downloadedModels = derived(modelState, (s) => s.available.filter((m) => m.downloaded));

export function downloadStatusText(p: DownloadProgress): string {
  switch (p.status) {
    case 'fetching_file_list':
      return 'Fetching file list...';
    case 'downloading':
      return `Downloading... ${Math.round(p.percent)}%`;
    case 'extracting':
      return 'Extracting...';
    case 'completed':
      return 'Completed';
    case 'error':
      return `Error: ${p.error}`;
    default:
      return p.status;
  }
}

export interface ServiceStatus {
  isRunning: boolean;
  modelLoaded: boolean;
  port: number;
  error: string | null;
}
export interface ServiceLoading {
  status: string;
  message?: string;
  progress?: number;
}
export const serviceStatus = writable<ServiceStatus>({ isRunning: false, modelLoaded: false, port: 0, error: null });
export const serviceLoading = writable<ServiceLoading | null>(null);
export const isServiceLoading = derived(serviceLoading, (s) => s !== null && s.status !== 'ready' && s.status !== 'error');
export const loadingMessage = derived(serviceLoading, (s) => s?.message ?? '');
export const loadingProgress = derived(serviceLoading, (s) => (typeof s?.progress === 'number' ? Math.round(s.progress * 100) : null));
