// The model catalog with its download state, the model types and the languages of the current type.
import { derived, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';
import { errorText } from '../errors';

export interface ModelInfo {
  id: string;
  name: string;
  description: string;
  hf_repo: string;
  category: string;
  size: string;
  size_bytes: number;
  model_type: string;
  languages: string[];
}

export interface ModelStatus {
  id: string;
  isDownloaded: boolean;
  isPartial: boolean;
}

export interface CatalogModel extends ModelInfo {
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

export interface ModelState {
  available: CatalogModel[];
  downloading: Record<string, DownloadProgress>;
  // Why each model's last download failed, kept for its row until the next attempt.
  failed: Record<string, string>;
  loading: boolean;
  error: string | null;
}

export const supportedModels = writable<string[]>([]);
export const supportedLanguages = writable<string[]>([]);

export async function loadSupportedModels(): Promise<void> {
  try {
    supportedModels.set(await invoke<string[]>('get_supported_models'));
  } catch (error) {
    console.error('Failed to load supported models:', error);
    supportedModels.set(['qwen3', 'whisper']);
  }
}

export async function loadSupportedLanguages(modelType: string): Promise<void> {
  try {
    const languages = await invoke<string[]>('get_supported_languages', { modelType });
    supportedLanguages.set(languages.includes('auto') ? languages : ['auto', ...languages]);
  } catch (error) {
    console.error('Failed to load supported languages:', error);
    supportedLanguages.set(['english']);
  }
}

function withoutKey<T>(map: Record<string, T>, key: string): Record<string, T> {
  const copy = { ...map };
  delete copy[key];
  return copy;
}

function failedDownload(state: ModelState, modelId: string, reason: string): ModelState {
  return {
    ...state,
    downloading: withoutKey(state.downloading, modelId),
    failed: { ...state.failed, [modelId]: reason },
    error: reason,
  };
}

function createModelState() {
  const store = writable<ModelState>({ available: [], downloading: {}, failed: {}, loading: false, error: null });
  const { subscribe, update } = store;
  let downloadListener: UnlistenFn | null = null;

  function updateDownloadProgress(progress: DownloadProgress): void {
    update((state) => {
      switch (progress.status) {
        case 'completed':
          return {
            ...state,
            downloading: withoutKey(state.downloading, progress.modelId),
            available: state.available.map((model) =>
              model.id === progress.modelId ? { ...model, downloaded: true } : model,
            ),
          };
        case 'cancelled':
          return { ...state, downloading: withoutKey(state.downloading, progress.modelId) };
        case 'error':
          return failedDownload(state, progress.modelId, progress.error || 'Download failed');
        default:
          return { ...state, downloading: { ...state.downloading, [progress.modelId]: progress } };
      }
    });
  }

  return {
    subscribe,
    async loadModels(): Promise<void> {
      update((state) => ({ ...state, loading: true, error: null }));
      try {
        const [models, statuses] = await Promise.all([
          invoke<ModelInfo[]>('get_available_models'),
          invoke<ModelStatus[]>('get_model_status'),
        ]);
        const byId = new Map(statuses.map((status) => [status.id, status]));
        const available = models.map((model) => ({
          ...model,
          downloaded: byId.get(model.id)?.isDownloaded ?? false,
          partial: byId.get(model.id)?.isPartial ?? false,
        }));
        update((state) => ({ ...state, available, loading: false }));
      } catch (error) {
        update((state) => ({ ...state, loading: false, error: errorText(error) }));
      }
    },
    updateDownloadProgress,
    async downloadModel(modelId: string): Promise<void> {
      console.log('[Models] Starting download for:', modelId);
      update((state) => ({
        ...state,
        failed: withoutKey(state.failed, modelId),
        downloading: {
          ...state.downloading,
          [modelId]: { modelId, downloadedBytes: 0, totalBytes: 0, percent: 0, status: 'fetching_file_list' },
        },
      }));
      try {
        console.log('[Models] Calling invoke download_model...');
        const result = await invoke('download_model', { modelId });
        console.log('[Models] Download invoke returned:', result);
      } catch (error) {
        console.error('[Models] Download error:', error);
        // A download the user cancelled is not a failure of its row.
        update((state) =>
          modelId in state.downloading
            ? failedDownload(state, modelId, errorText(error))
            : { ...state, error: errorText(error) },
        );
      }
    },
    async deleteModel(modelId: string): Promise<void> {
      try {
        await invoke('delete_model', { modelId });
        update((state) => ({
          ...state,
          available: state.available.map((model) => (model.id === modelId ? { ...model, downloaded: false } : model)),
        }));
      } catch (error) {
        update((state) => ({ ...state, error: errorText(error) }));
      }
    },
    async cancelDownload(modelId: string): Promise<void> {
      console.log('[Models] Cancelling download for:', modelId);
      try {
        await invoke('cancel_download', { modelId });
      } catch (error) {
        console.error('[Models] Cancel error:', error);
      }
      update((state) => ({ ...state, downloading: withoutKey(state.downloading, modelId) }));
    },
    clearError(): void {
      update((state) => ({ ...state, error: null }));
    },
    async setupDownloadListener(): Promise<void> {
      console.log('[Models] Setting up download-progress listener...');
      downloadListener?.();
      downloadListener = await listen<DownloadProgress>('download-progress', (payload) => {
        console.log('[Models] Received download-progress event:', JSON.stringify(payload, null, 2));
        updateDownloadProgress(payload);
      });
      console.log('[Models] Listener setup complete');
    },
    removeDownloadListener(): void {
      downloadListener?.();
      downloadListener = null;
    },
  };
}

export const modelState = createModelState();
export const availableModels = derived(modelState, (state) => state.available);
export const downloadedModels = derived(modelState, (state) => state.available.filter((model) => model.downloaded));

export function downloadStatusText(progress: Pick<DownloadProgress, 'status' | 'percent' | 'error'>): string {
  switch (progress.status) {
    case 'fetching_file_list':
      return 'Fetching file list...';
    case 'downloading':
      return `Downloading... ${Math.round(progress.percent)}%`;
    case 'extracting':
      return 'Extracting...';
    case 'completed':
      return 'Completed';
    case 'error':
      return `Error: ${progress.error}`;
    default:
      return progress.status;
  }
}
