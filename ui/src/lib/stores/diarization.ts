// The speaker models: whether they are on disk and the state of their download.
import { derived, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';

/** "diarization-download-progress", or the prompt the page raises itself. */
export interface DiarizationDownloadProgress {
  downloadedBytes: number;
  totalBytes: number;
  percent: number;
  status: string;
  currentFile: string;
  error: string | null;
}

export const COMPLETED_SHOWN_MS = 2000;

export const diarizationModelsReady = writable(false);
export const diarizationDownloadStatus = writable<DiarizationDownloadProgress | null>(null);

const working = (s: DiarizationDownloadProgress | null) => s?.status === 'downloading' || s?.status === 'extracting';

export const isDiarizationDownloading = derived(diarizationDownloadStatus, working);
export const diarizationDownloadPercent = derived(diarizationDownloadStatus, (s) =>
  working(s) ? Math.round(s!.percent) : null,
);
export const showDiarizationBanner = derived(diarizationDownloadStatus, (s) =>
  ['prompt', 'downloading', 'extracting', 'completed'].includes(s?.status ?? ''),
);

let unlisten: UnlistenFn | null = null;
let clearTimer: ReturnType<typeof setTimeout> | null = null;

export async function setupDiarizationListener(): Promise<void> {
  removeDiarizationListener();
  unlisten = await listen<DiarizationDownloadProgress>('diarization-download-progress', (payload) => {
    diarizationDownloadStatus.set(payload);
    if (payload.status === 'completed') {
      diarizationModelsReady.set(true);
      if (clearTimer !== null) clearTimeout(clearTimer);
      clearTimer = setTimeout(() => {
        clearTimer = null;
        diarizationDownloadStatus.set(null);
      }, COMPLETED_SHOWN_MS);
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

export function resetDiarizationStore(): void {
  removeDiarizationListener();
  if (clearTimer !== null) clearTimeout(clearTimer);
  clearTimer = null;
  diarizationModelsReady.set(false);
  diarizationDownloadStatus.set(null);
}
