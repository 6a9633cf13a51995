import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../testing/mockBridge';
import { navigationState, showSettings, switchMainTab, showMain, showHistoryDetail } from './navigation';
import { serviceLoading } from './stores/service';
import { updateStatus } from './stores/update';
import { pushDictationSwitches, pushLanguage, rejectionReport, reportFrontendError, startPageRoot, uncaughtErrorReport } from './startup';

let bridge: MockBridge;
beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  navigationState.set({ view: 'main', historyRecordId: null, mainTab: 'transcribe' });
  bridge = installMockBridge({
    set_current_language: () => null,
    set_review_countdown: () => null,
    set_dictation_auto_save: () => null,
    set_remove_hesitations: () => null,
    set_auto_copy_clipboard: () => null,
    report_frontend_error: () => null,
  });
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('start-up pushes', () => {
  it('pushes no language from settings without one', async () => {
    localStorage.setItem('corvel-voice-settings', '{"model_type":"qwen3"}');
    await pushLanguage();
    expect(bridge.callsOf('set_current_language')).toEqual([]);
    localStorage.setItem('corvel-voice-settings', '{"language":"japanese"}');
    await pushLanguage();
    expect(bridge.callsOf('set_current_language')).toEqual([{ language: 'japanese' }]);
  });

  it('pushes the boolean switches in order and skips one stored as text', async () => {
    localStorage.setItem('corvel-voice-dictation-settings', '{"review_countdown":false,"auto_save":"true","remove_hesitations":true,"auto_copy_clipboard":false}');
    await pushDictationSwitches();
    expect(bridge.calls.map((c) => [c.command, c.args.enabled])).toEqual([
      ['set_review_countdown', false],
      ['set_remove_hesitations', true],
      ['set_auto_copy_clipboard', false],
    ]);
  });

  it('stops at the first failed switch and the start goes on', async () => {
    localStorage.setItem('corvel-voice-dictation-settings', '{"review_countdown":true,"auto_save":true}');
    bridge.handle('set_review_countdown', () => { throw new Error('no'); });
    await expect(pushDictationSwitches()).resolves.toBeUndefined();
    expect(bridge.callsOf('set_dictation_auto_save')).toEqual([]);
  });

  it('shows the setup alone when it was neither completed nor skipped, and holds its listeners until undone', async () => {
    bridge.handle('list_history_records', () => []);
    bridge.handle('get_history_count', () => 0);
    bridge.handle('check_all_permissions', () => ({ accessibility: 'granted', microphone: 'granted' }));
    const undo = await startPageRoot();
    expect(get(navigationState).view).toBe('setup');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
    for (const event of ['recording-tail-complete', 'history-updated', 'service-loading', 'update-status', 'diarization-download-progress']) {
      expect(bridge.listenerCount(event), event).toBe(1);
    }
    bridge.emit('history-updated', null);
    await vi.waitFor(() => expect(bridge.callsOf('list_history_records')).toHaveLength(2));
    undo();
    expect(bridge.listenerCount('history-updated')).toBe(0);
  });

  it('hears what the core sends while the stored preferences are still being pushed', async () => {
    localStorage.setItem('corvel-voice-settings', '{"language":"english"}');
    let release: () => void = () => {};
    bridge.handle('set_current_language', () => new Promise<null>((resolve) => (release = () => resolve(null))));
    bridge.handle('list_history_records', () => []);
    bridge.handle('get_history_count', () => 0);
    bridge.handle('check_all_permissions', () => ({ accessibility: 'granted', microphone: 'granted' }));
    const started = startPageRoot();
    await vi.waitFor(() => expect(bridge.callsOf('set_current_language')).toHaveLength(1));
    bridge.emit('update-status', { state: 'available', version: '9.9.9' });
    bridge.emit('service-loading', { status: 'loading', message: 'Starting' });
    release();
    const undo = await started;
    expect(get(updateStatus)).toEqual({ state: 'available', version: '9.9.9' });
    expect(get(serviceLoading)).toMatchObject({ status: 'loading' });
    undo();
  });
});

describe('error reports', () => {
  it.each([
    [undefined, 'undefined'],
    ['', 'Unhandled promise rejection'],
    ['plain', 'plain'],
    [new Error('broke'), 'broke'],
    [{ message: 'shaped' }, 'shaped'],
  ])('a rejection with %j is reported as %j', (reason, message) => {
    expect(rejectionReport(reason)).toMatchObject({ errorType: 'unhandled_rejection', message, context: null });
  });

  it('reports an uncaught error with its place', () => {
    const error = new Error('bad');
    const report = uncaughtErrorReport(new ErrorEvent('error', { message: '', filename: 'main.js', lineno: 3, colno: 9, error }));
    expect(report).toEqual({ errorType: 'uncaught_error', message: 'Unknown error', stack: error.stack, context: 'main.js:3:9' });
  });

  it('swallows a failing report', async () => {
    bridge.handle('report_frontend_error', () => { throw new Error('down'); });
    await expect(reportFrontendError({ errorType: 'uncaught_error', message: 'x' })).resolves.toBeUndefined();
    expect(bridge.callsOf('report_frontend_error')).toEqual([{ errorType: 'uncaught_error', message: 'x', stack: null, context: null }]);
  });
});

describe('navigation', () => {
  it('comes back to the chat tab from the settings', () => {
    switchMainTab('chat');
    showSettings();
    expect(get(navigationState)).toEqual({ view: 'settings', historyRecordId: null, mainTab: 'chat' });
    showMain();
    expect(get(navigationState)).toEqual({ view: 'main', historyRecordId: null, mainTab: 'chat' });
    showHistoryDetail('r1');
    expect(get(navigationState).historyRecordId).toBe('r1');
  });
});
