// The self-update as the core reports it.
import { derived, get, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';

export interface UpdateStatusEvent {
  state: 'checking' | 'available' | 'not-available' | 'downloading' | 'ready' | 'error' | string;
  version?: string | null;
  notes?: string | null;
  progress?: number | null;
  error?: string | null;
}

export const updateStatus = writable<UpdateStatusEvent | null>(null);
export const dismissedUpdateVersion = writable<string | null>(null);

export const isChecking = derived(updateStatus, (s) => s?.state === 'checking');
export const isUpToDate = derived(updateStatus, (s) => s?.state === 'not-available');
export const isDownloading = derived(updateStatus, (s) => s?.state === 'downloading');
export const isUpdateReady = derived(updateStatus, (s) => s?.state === 'ready');
export const downloadProgress = derived(updateStatus, (s) =>
  s?.state === 'downloading' && typeof s.progress === 'number' ? Math.round(s.progress * 100) : null,
);
export const showUpdateBanner = derived([updateStatus, dismissedUpdateVersion], ([status, dismissed]) => {
  if (!status) return false;
  if (status.state === 'available' && status.version === dismissed) return false;
  return ['checking', 'available', 'downloading', 'ready', 'not-available'].includes(status.state);
});

let unlisten: UnlistenFn | null = null;

export async function setupUpdateListener(): Promise<void> {
  removeUpdateListener();
  unlisten = await listen<UpdateStatusEvent>('update-status', (payload) => updateStatus.set(payload));
}

export function removeUpdateListener(): void {
  unlisten?.();
  unlisten = null;
}

export async function downloadUpdate(): Promise<void> {
  await invoke('download_update');
}

export async function installUpdate(): Promise<void> {
  await invoke('install_update');
}

export function dismissUpdate(): void {
  const version = get(updateStatus)?.version;
  if (version) dismissedUpdateVersion.set(version);
  updateStatus.set(null);
}
