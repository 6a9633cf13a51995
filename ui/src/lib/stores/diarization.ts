// The speaker models: whether they are on disk and the state of their download.
import { derived, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';

export interface DiarizationDownloadProgress {
  downloadedBytes: number;
  totalBytes: number;
  percent: number;
  status: string;
  currentFile: string;
  error: string | null;
}

export const diarizationModelsReady = writable<boolean>(false);
export const diarizationDownloadStatus = writable<DiarizationDownloadProgress | null>(null);

export const isDiarizationDownloading = derived(
  diarizationDownloadStatus,
  (status) => status?.status === 'downloading' || status?.status === 'extracting',
);
export const diarizationDownloadPercent = derived(diarizationDownloadStatus, (status) =>
  status && (status.status === 'downloading' || status.status === 'extracting') ? Math.round(status.percent) : null,
);
export const showDiarizationBanner = derived(diarizationDownloadStatus, (status) =>
  ['prompt', 'downloading', 'extracting', 'completed'].includes(status?.status ?? ''),
);

const COMPLETED_CLEAR_MS = 2000;
let unlisten: UnlistenFn | null = null;

export async function setupDiarizationListener(): Promise<void> {
  removeDiarizationListener();
  unlisten = await listen<DiarizationDownloadProgress>('diarization-download-progress', (payload) => {
    diarizationDownloadStatus.set(payload);
    if (payload.status === 'completed') {
      diarizationModelsReady.set(true);
      setTimeout(() => diarizationDownloadStatus.set(null), COMPLETED_CLEAR_MS);
    }
  });
}

export function removeDiarizationListener(): void {
  unlisten?.();
  unlisten = null;
}

export async function checkDiarizationModels(): Promise<boolean> {
  const ready = await invoke<boolean>('check_diarization_models');
  diarizationModelsReady.set(ready);
  return ready;
}

export async function downloadDiarizationModels(): Promise<void> {
  await invoke('download_diarization_models');
}

export function promptDiarizationDownload(): void {
  diarizationDownloadStatus.set({
    downloadedBytes: 0,
    totalBytes: 35_000_000,
    percent: 0,
    status: 'prompt',
    currentFile: '',
    error: null,
  });
}

export function dismissDiarizationBanner(): void {
  diarizationDownloadStatus.set(null);
}
