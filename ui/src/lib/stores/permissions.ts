// The last known permission state and the first-run flags.
import { derived, writable } from 'svelte/store';
import { invoke } from '../../bridge';

export type AccessibilityState = 'granted' | 'denied';
export type MicrophoneState = 'granted' | 'denied' | 'restricted' | 'not_determined';
export type SettingsPane = 'microphone';

export interface PermissionState {
  accessibility: AccessibilityState;
  microphone: MicrophoneState;
  /** Why dictation cannot work on this desktop, in the core's words; null when it can. */
  accessibilityReason: string | null;
  /** What dictation reaches where it works only in part (a Wayland session), in the core's words. */
  accessibilityLimit: string | null;
  /** Why the microphone is denied (the audio server does not answer), in the core's words. */
  microphoneReason: string | null;
  /** The desktop's sound settings are installed and can be opened. */
  soundSettings: boolean;
  setupCompleted: boolean;
  setupSkipped: boolean;
}

export const SETUP_COMPLETED_KEY = 'corvel-voice-setup-completed';
export const SETUP_SKIPPED_KEY = 'corvel-voice-setup-skipped';
export const POLL_INTERVAL_MS = 1500;

function flag(key: string): boolean {
  try {
    return localStorage.getItem(key) === 'true';
  } catch {
    return false;
  }
}

/** The state of a fresh page: nothing checked yet, the first-run flags from local storage. */
export function initialPermissionState(): PermissionState {
  return {
    accessibility: 'denied',
    microphone: 'not_determined',
    accessibilityReason: null,
    accessibilityLimit: null,
    microphoneReason: null,
    soundSettings: false,
    setupCompleted: flag(SETUP_COMPLETED_KEY),
    setupSkipped: flag(SETUP_SKIPPED_KEY),
  };
}

export const permissionState = writable<PermissionState>(initialPermissionState());
export const hasAccessibilityPermission = writable(false);
export const shouldShowSetup = derived(permissionState, (s) => !s.setupCompleted && !s.setupSkipped);
export const allPermissionsGranted = derived(
  permissionState,
  (s) => s.accessibility === 'granted' && s.microphone === 'granted',
);

export async function checkAllPermissions(): Promise<void> {
  try {
    const reply = await invoke<{
      accessibility: AccessibilityState;
      microphone: MicrophoneState;
      accessibilityReason?: string | null;
      accessibilityLimit?: string | null;
      microphoneReason?: string | null;
      soundSettings?: boolean;
    }>('check_all_permissions');
    permissionState.update((s) => ({
      ...s,
      accessibility: reply.accessibility,
      microphone: reply.microphone,
      accessibilityReason: reply.accessibility === 'granted' ? null : (reply.accessibilityReason ?? null),
      accessibilityLimit: reply.accessibility === 'granted' ? (reply.accessibilityLimit ?? null) : null,
      microphoneReason: reply.microphone === 'granted' ? null : (reply.microphoneReason ?? null),
      soundSettings: reply.soundSettings === true,
    }));
  } catch (error) {
    console.error('Failed to check permissions:', error);
  }
}

export async function requestMicrophonePermission(): Promise<MicrophoneState> {
  try {
    const reply = await invoke<MicrophoneState>('request_microphone_permission');
    permissionState.update((s) => ({ ...s, microphone: reply }));
    return reply;
  } catch (error) {
    console.error('Failed to request microphone permission:', error);
    return 'denied';
  }
}

async function dictationPermission(command: string, failure: string): Promise<boolean> {
  try {
    const reply = await invoke<boolean>(command);
    hasAccessibilityPermission.set(reply);
    return reply;
  } catch (error) {
    console.error(failure, error);
    return false;
  }
}

export function checkDictationPermissions(): Promise<boolean> {
  return dictationPermission('check_dictation_permissions', 'Failed to check dictation permissions:');
}

export function requestDictationPermissions(): Promise<boolean> {
  return dictationPermission('request_dictation_permissions', 'Failed to request dictation permissions:');
}

export async function openSystemPreferences(pane: SettingsPane): Promise<void> {
  try {
    await invoke('open_system_preferences', { pane });
  } catch (error) {
    console.error('Failed to open system preferences:', error);
  }
}

// A full or blocked storage must not keep the user on the setup page now; the flag is then lost.
function store(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    /* ignored */
  }
}

export function completeSetup(): void {
  store(SETUP_COMPLETED_KEY, 'true');
  store(SETUP_SKIPPED_KEY, null);
  permissionState.update((s) => ({ ...s, setupCompleted: true, setupSkipped: false }));
}

export function skipSetup(): void {
  store(SETUP_SKIPPED_KEY, 'true');
  permissionState.update((s) => ({ ...s, setupSkipped: true }));
}

let poll: ReturnType<typeof setInterval> | null = null;

export function startPermissionPolling(): void {
  stopPermissionPolling();
  poll = setInterval(() => void checkAllPermissions(), POLL_INTERVAL_MS);
}

export function stopPermissionPolling(): void {
  if (poll !== null) clearInterval(poll);
  poll = null;
}

/** Re-reads local storage as a fresh page would; for tests. */
export function resetPermissionState(): void {
  stopPermissionPolling();
  permissionState.set(initialPermissionState());
  hasAccessibilityPermission.set(false);
}

