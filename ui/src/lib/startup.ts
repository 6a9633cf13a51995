// What the page root does once at start and undoes at unload.
import { get } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../bridge';
import { historyStore } from './history/historyStore';
import { showSetup } from './navigation';
import { checkAllPermissions, shouldShowSetup } from './stores/permissions';
import { DICTATION_SETTINGS_KEY, SETTINGS_KEY, theme } from './stores/preferences';
import { removeDiarizationListener, setupDiarizationListener } from './stores/diarization';
import { removeServiceListeners, setupServiceListeners } from './stores/service';
import { removeUpdateListener, setupUpdateListener } from './stores/update';
import { handleTailComplete, type TailCompletePayload } from './tails';

export interface FrontendErrorReport {
  errorType: 'uncaught_error' | 'unhandled_rejection';
  message: string;
  stack?: string | null;
  context?: string | null;
}

/** Never throws: a failing report must not raise another. */
export async function reportFrontendError(report: FrontendErrorReport): Promise<void> {
  try {
    await invoke('report_frontend_error', {
      errorType: report.errorType,
      message: report.message,
      stack: report.stack ?? null,
      context: report.context ?? null,
    });
  } catch {
    // nowhere left to report to
  }
}

export function uncaughtErrorReport(event: ErrorEvent): FrontendErrorReport {
  const stack = event.error instanceof Error ? event.error.stack ?? null : null;
  return {
    errorType: 'uncaught_error',
    message: event.message || 'Unknown error',
    stack,
    context: [event.filename, event.lineno, event.colno].join(':'),
  };
}

export function rejectionReport(reason: unknown): FrontendErrorReport {
  const fields = typeof reason === 'object' && reason !== null ? (reason as { message?: unknown; stack?: unknown }) : {};
  const message = (fields.message ? String(fields.message) : '') || String(reason) || 'Unhandled promise rejection';
  const stack = typeof fields.stack === 'string' ? fields.stack : null;
  return { errorType: 'unhandled_rejection', message, stack, context: null };
}

function installErrorHandlers(): () => void {
  const onError = (event: ErrorEvent) => void reportFrontendError(uncaughtErrorReport(event));
  const onRejection = (event: PromiseRejectionEvent) => void reportFrontendError(rejectionReport(event.reason));
  window.addEventListener('error', onError);
  window.addEventListener('unhandledrejection', onRejection);
  return () => {
    window.removeEventListener('error', onError);
    window.removeEventListener('unhandledrejection', onRejection);
  };
}

function readObject(key: string): Record<string, unknown> | null {
  const text = localStorage.getItem(key);
  if (text === null) return null;
  const value = JSON.parse(text);
  return typeof value === 'object' && value !== null ? value : null;
}

export async function pushLanguage(): Promise<void> {
  try {
    const stored = readObject(SETTINGS_KEY);
    if (stored && typeof stored.language === 'string') await invoke('set_current_language', { language: stored.language });
  } catch (error) {
    console.error('Failed to sync language setting:', error);
  }
}

const DICTATION_SWITCHES = [
  ['set_review_countdown', 'review_countdown'],
  ['set_dictation_auto_save', 'auto_save'],
  ['set_remove_hesitations', 'remove_hesitations'],
  ['set_auto_copy_clipboard', 'auto_copy_clipboard'],
] as const;

export async function pushDictationSwitches(): Promise<void> {
  try {
    const stored = readObject(DICTATION_SETTINGS_KEY);
    if (!stored) return;
    for (const [command, field] of DICTATION_SWITCHES) {
      if (typeof stored[field] === 'boolean') await invoke(command, { enabled: stored[field] });
    }
  } catch (error) {
    console.error('Failed to sync dictation settings:', error);
  }
}

/** Runs the page root's start; resolves with what undoes it. */
export async function startPageRoot(): Promise<() => void> {
  const cleanups: (() => void)[] = [];
  cleanups.push(theme.subscribe((value) => document.documentElement.setAttribute('data-theme', value)));
  cleanups.push(installErrorHandlers());

  // The page-long listeners come before anything that waits on the core: a status the core sends
  // while the start-up pushes are under way would otherwise be lost.
  const listeners: UnlistenFn[] = [];
  const guarded = async (start: () => Promise<void | UnlistenFn>, label: string) => {
    try {
      const unlisten = await start();
      if (unlisten) listeners.push(unlisten);
    } catch (error) {
      console.error(`[App] ${label} failed:`, error);
    }
  };
  await guarded(setupUpdateListener, 'update listener');
  await guarded(setupDiarizationListener, 'speaker-model listener');
  await guarded(setupServiceListeners, 'service listeners');
  await guarded(() => listen<TailCompletePayload>('recording-tail-complete', (p) => void handleTailComplete(p)), 'tail listener');
  await guarded(() => listen('history-updated', () => void historyStore.loadRecords()), 'history listener');

  await pushLanguage();
  await pushDictationSwitches();
  await historyStore.loadRecords();
  await checkAllPermissions();
  if (get(shouldShowSetup)) showSetup();

  return () => {
    removeUpdateListener();
    removeDiarizationListener();
    removeServiceListeners();
    for (const unlisten of listeners) unlisten();
    for (const cleanup of cleanups) cleanup();
  };
}
