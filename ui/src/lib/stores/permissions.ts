// The last known permission state and the first-run flags.
import { derived, writable } from 'svelte/store';
import { invoke } from '../../bridge';

export const SETUP_COMPLETED_KEY = 'corvel-voice-setup-completed';
export const SETUP_SKIPPED_KEY = 'corvel-voice-setup-skipped';

export interface PermissionState {
  accessibility: string;
  microphone: string;
  setupCompleted: boolean;
  setupSkipped: boolean;
  hasAccessibilityPermission?: boolean;
}

function flag(key: string): boolean {
  try {
    return localStorage.getItem(key) === 'true';
  } catch {
    return false;
  }
}

export const permissionState = writable<PermissionState>({
  accessibility: 'denied',
  microphone: 'not_determined',
  setupCompleted: flag(SETUP_COMPLETED_KEY),
  setupSkipped: flag(SETUP_SKIPPED_KEY),
});

export const shouldShowSetup = derived(permissionState, (state) => !state.setupCompleted && !state.setupSkipped);
export const allPermissionsGranted = derived(
  permissionState,
  (state) => state.accessibility === 'granted' && state.microphone === 'granted',
);

export async function checkAllPermissions(): Promise<void> {
  try {
    const reply = await invoke<{ accessibility: string; microphone: string }>('check_all_permissions');
    permissionState.update((state) => ({ ...state, accessibility: reply.accessibility, microphone: reply.microphone }));
  } catch (error) {
    console.error('Failed to check permissions:', error);
  }
}

export function completeSetup(): void {
  try {
    localStorage.setItem(SETUP_COMPLETED_KEY, 'true');
    localStorage.removeItem(SETUP_SKIPPED_KEY);
  } catch {
    // the flags still change for this page's life
  }
  permissionState.update((state) => ({ ...state, setupCompleted: true, setupSkipped: false }));
}

export function skipSetup(): void {
  try {
    localStorage.setItem(SETUP_SKIPPED_KEY, 'true');
  } catch {
    // as above
  }
  permissionState.update((state) => ({ ...state, setupSkipped: true }));
}
