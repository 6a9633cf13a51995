import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import {
  SETUP_COMPLETED_KEY,
  SETUP_SKIPPED_KEY,
  allPermissionsGranted,
  checkAllPermissions,
  checkDictationPermissions,
  completeSetup,
  hasAccessibilityPermission,
  permissionState,
  requestMicrophonePermission,
  resetPermissionState,
  shouldShowSetup,
  skipSetup,
  startPermissionPolling,
  stopPermissionPolling,
} from '../stores/permissions';

let bridge: MockBridge;
let answer = { accessibility: 'denied', microphone: 'not_determined' };

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  answer = { accessibility: 'denied', microphone: 'not_determined' };
  bridge = installMockBridge({ check_all_permissions: () => answer });
  resetPermissionState();
});

afterEach(() => {
  stopPermissionPolling();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('first-run flags', () => {
  it.each([
    [null, null, true],
    ['true', null, false],
    [null, 'true', false],
    ['false', 'yes', true],
    ['TRUE', '1', true],
  ])('completed %j, skipped %j: setup shown %s', (completed, skipped, shown) => {
    if (completed !== null) localStorage.setItem(SETUP_COMPLETED_KEY, completed);
    if (skipped !== null) localStorage.setItem(SETUP_SKIPPED_KEY, skipped);
    resetPermissionState();
    expect(get(shouldShowSetup)).toBe(shown);
  });

  it('completing after a skip keeps only the completed flag, and survives a reload', () => {
    skipSetup();
    completeSetup();
    expect(localStorage.getItem(SETUP_COMPLETED_KEY)).toBe('true');
    expect(localStorage.getItem(SETUP_SKIPPED_KEY)).toBeNull();
    resetPermissionState();
    expect(get(permissionState)).toMatchObject({ setupCompleted: true, setupSkipped: false });
  });

  it('storage that refuses writes still lets the user leave the setup page', () => {
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    completeSetup();
    expect(get(shouldShowSetup)).toBe(false);
  });
});

describe('checks', () => {
  it('a check sets both fields; a failed check leaves them', async () => {
    answer = { accessibility: 'granted', microphone: 'granted' };
    await checkAllPermissions();
    expect(get(allPermissionsGranted)).toBe(true);
    bridge.handle('check_all_permissions', () => {
      throw new Error('no display');
    });
    await checkAllPermissions();
    expect(get(permissionState)).toMatchObject({ accessibility: 'granted', microphone: 'granted' });
  });

  it('a failed microphone request counts as denied and leaves the state', async () => {
    bridge.handle('request_microphone_permission', () => {
      throw new Error('boom');
    });
    expect(await requestMicrophonePermission()).toBe('denied');
    expect(get(permissionState).microphone).toBe('not_determined');
  });

  it('dictation permission answers land in their own store; a failure answers false', async () => {
    bridge.handle('check_dictation_permissions', () => true);
    expect(await checkDictationPermissions()).toBe(true);
    expect(get(hasAccessibilityPermission)).toBe(true);
    bridge.handle('check_dictation_permissions', () => {
      throw new Error('x');
    });
    expect(await checkDictationPermissions()).toBe(false);
    expect(get(hasAccessibilityPermission)).toBe(true);
  });

  it('polling picks up a permission granted elsewhere, and stops', async () => {
    vi.useFakeTimers();
    startPermissionPolling();
    answer = { accessibility: 'granted', microphone: 'granted' };
    await vi.advanceTimersByTimeAsync(1500);
    expect(get(permissionState).accessibility).toBe('granted');
    stopPermissionPolling();
    const before = bridge.callsOf('check_all_permissions').length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(bridge.callsOf('check_all_permissions')).toHaveLength(before);
  });
});
