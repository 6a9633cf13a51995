// The speaker models: whether they are on disk and the state of their download.
import { derived, get, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';
import { errorText } from '../errors';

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
// A failed download stays shown with its reason until the next attempt.
export const showDiarizationBanner = derived(diarizationDownloadStatus, (s) =>
  ['prompt', 'downloading', 'extracting', 'completed', 'error'].includes(s?.status ?? ''),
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

/** A failure the core sent no "error" progress for is shown all the same, then reported. */
export async function downloadDiarizationModels(): Promise<void> {
  try {
    await invoke('download_diarization_models');
  } catch (error) {
    if (get(diarizationDownloadStatus)?.status !== 'error') {
      diarizationDownloadStatus.set(pageStatus('error', errorText(error)));
    }
    throw error;
  }
}

/** The next attempt after a failure: the prompt again until the first progress arrives. */
export function retryDiarizationDownload(): Promise<void> {
  promptDiarizationDownload();
  return downloadDiarizationModels();
}

// A status the page makes itself, before any progress has come from the core.
function pageStatus(status: 'prompt' | 'error', error: string | null = null): DiarizationDownloadProgress {
  return { downloadedBytes: 0, totalBytes: 35_000_000, percent: 0, status, currentFile: '', error };
}

export function promptDiarizationDownload(): void {
  diarizationDownloadStatus.set(pageStatus('prompt'));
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
