// The local inference server's loading state as the core reports it.
import { derived, writable } from 'svelte/store';
import { listen, type UnlistenFn } from '../../bridge';

export interface ServiceLoading {
  status: string;
  message?: string;
  progress?: number | null;
  errorCode?: string | null;
  detail?: string | null;
}

export interface ServiceStatus {
  isRunning: boolean;
  modelLoaded: boolean;
  port: number;
  error: string | null;
}

export const serviceLoading = writable<ServiceLoading | null>(null);
export const serviceStatus = writable<ServiceStatus>({ isRunning: false, modelLoaded: false, port: 0, error: null });

export const isServiceLoading = derived(
  serviceLoading,
  (loading) => loading !== null && loading.status !== 'ready' && loading.status !== 'error',
);
export const loadingMessage = derived(serviceLoading, (loading) => loading?.message ?? '');
export const loadingProgress = derived(serviceLoading, (loading) =>
  typeof loading?.progress === 'number' ? Math.round(loading.progress * 100) : null,
);
export const errorCode = derived(serviceLoading, (loading) => loading?.errorCode ?? null);
export const errorDetail = derived(serviceLoading, (loading) => loading?.detail ?? null);

const READY_CLEAR_MS = 1500;
let unlisteners: UnlistenFn[] = [];

export async function setupServiceListeners(): Promise<void> {
  console.log('[Service] Setting up service listeners...');
  removeServiceListeners();
  unlisteners.push(
    await listen<ServiceLoading>('service-loading', (payload) => {
      console.log('[Service] Loading progress event received:', payload);
      serviceLoading.set(payload);
      if (payload.status === 'ready') setTimeout(() => serviceLoading.set(null), READY_CLEAR_MS);
    }),
  );
  unlisteners.push(
    await listen<ServiceStatus>('service-status', (payload) => {
      console.log('[Service] Status:', payload);
      serviceStatus.set({
        isRunning: payload.isRunning,
        modelLoaded: payload.modelLoaded,
        port: payload.port,
        error: payload.error,
      });
    }),
  );
}

export function removeServiceListeners(): void {
  for (const unlisten of unlisteners) unlisten();
  unlisteners = [];
}

export function clearServiceLoading(): void {
  serviceLoading.set(null);
}
