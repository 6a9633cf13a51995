// The self-update as the core reports it.
import { derived, get, writable } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../../bridge';

export type UpdateState = 'checking' | 'available' | 'not-available' | 'downloading' | 'ready' | 'error';

/** "update-status": keys without a value are left out. */
export interface UpdateStatusEvent {
  state: UpdateState;
  version?: string;
  notes?: string;
  /** Why this installation cannot be updated from here (a package manager's tree). */
  installBlocked?: string;
  progress?: number;
  error?: string;
}

export const updateStatus = writable<UpdateStatusEvent | null>(null);
export const dismissedUpdateVersion = writable<string | null>(null);

const stateIs = (state: UpdateState) => derived(updateStatus, (s) => s?.state === state);
export const isChecking = stateIs('checking');
export const isUpToDate = stateIs('not-available');
export const isDownloading = stateIs('downloading');
export const isUpdateReady = stateIs('ready');

/** The core's answer to a check in a build without updates: nothing failed, there is just none. */
export const NO_UPDATE_SOURCE = 'This build has no update source';
export const isNoUpdateSource = derived(updateStatus, (s) => s?.state === 'error' && s.error === NO_UPDATE_SOURCE);
export const isUpdateFailed = derived(updateStatus, (s) => s?.state === 'error' && s.error !== NO_UPDATE_SOURCE);

// The version a download was asked for, until a status other than the download's own comes: an
// error while it is set is that download failing, which the banner offers to retry.
const downloadAsked = writable<string | null>(null);
export const canRetryDownload = derived([isUpdateFailed, downloadAsked], ([failed, asked]) => failed && asked !== null);

/** Math.round rounds halves up, as the percentage is meant to. */
export const downloadProgress = derived(updateStatus, (s) =>
  s?.state === 'downloading' && typeof s.progress === 'number' ? Math.round(s.progress * 100) : null,
);

// A failed update stays visible with its reason: hiding it would leave the user thinking the
// update is still on its way.
const SHOWN: UpdateState[] = ['checking', 'available', 'downloading', 'ready', 'not-available', 'error'];

export const showUpdateBanner = derived([updateStatus, dismissedUpdateVersion], ([s, dismissed]) => {
  if (!s) return false;
  if (s.state === 'available' && s.version === dismissed) return false;
  return SHOWN.includes(s.state);
});

let unlisten: UnlistenFn | null = null;

export async function setupUpdateListener(): Promise<void> {
  removeUpdateListener();
  unlisten = await listen<UpdateStatusEvent>('update-status', (payload) => {
    if (payload.state !== 'downloading' && payload.state !== 'error') downloadAsked.set(null);
    updateStatus.set(payload);
  });
}

export function removeUpdateListener(): void {
  unlisten?.();
  unlisten = null;
}

/**
 * The banner turns a rejection into the error state itself, in case no "error" event told it;
 * the caller still sees the rejection. While a download is shown running, the rejection is a
 * second download refused, and the running one's banner stays as it is.
 */
export async function downloadUpdate(): Promise<void> {
  // A failure's status names no version: a retry asks for the one that failed.
  const version = get(updateStatus)?.version ?? get(downloadAsked) ?? undefined;
  downloadAsked.set(version ?? '');
  try {
    await invoke('download_update');
  } catch (error) {
    if (get(updateStatus)?.state !== 'downloading') {
      const reason = error instanceof Error ? error.message : String(error);
      updateStatus.set({ state: 'error', ...(version ? { version } : {}), error: reason });
    }
    throw error;
  }
}

export async function installUpdate(): Promise<void> {
  await invoke('install_update');
}

export function dismissUpdate(): void {
  const version = get(updateStatus)?.version;
  if (version !== undefined) dismissedUpdateVersion.set(version);
  updateStatus.set(null);
  downloadAsked.set(null);
}

export function resetUpdateStore(): void {
  removeUpdateListener();
  updateStatus.set(null);
  dismissedUpdateVersion.set(null);
  downloadAsked.set(null);
}
