import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { downloadStatusText, downloadedModels, loadSupportedLanguages, modelState, supportedLanguages } from './models';
import { languageDisplayName } from '../languages';
import { isServiceLoading, loadingProgress, serviceLoading, setupServiceListeners, removeServiceListeners } from './service';

let bridge: MockBridge;
beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  bridge?.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const model = (id: string, model_type = 'qwen3') => ({
  id, name: id, description: '', hf_repo: '', category: '', size: '', size_bytes: 0, model_type, languages: [],
});

describe('model catalog', () => {
  it.each([
    [['auto', 'english'], ['auto', 'english']],
    [['english', 'chinese'], ['auto', 'english', 'chinese']],
  ])('languages %j are offered as %j', async (answer, offered) => {
    bridge = installMockBridge({ get_supported_languages: () => answer });
    await loadSupportedLanguages('qwen3');
    expect(get(supportedLanguages)).toEqual(offered);
  });

  it('marks downloaded models from their status and follows progress reports', async () => {
    bridge = installMockBridge({
      get_available_models: () => [model('a'), model('b'), model('c')],
      get_model_status: () => [{ id: 'b', isDownloaded: true, isPartial: false }],
    });
    await modelState.loadModels();
    expect(get(downloadedModels).map((m) => m.id)).toEqual(['b']);

    modelState.updateDownloadProgress({ modelId: 'c', downloadedBytes: 1, totalBytes: 2, percent: 50, status: 'downloading' });
    expect(Object.keys(get(modelState).downloading)).toEqual(['c']);
    modelState.updateDownloadProgress({ modelId: 'c', downloadedBytes: 2, totalBytes: 2, percent: 100, status: 'completed' });
    expect(get(downloadedModels).map((m) => m.id)).toEqual(['b', 'c']);
    modelState.updateDownloadProgress({ modelId: 'a', downloadedBytes: 0, totalBytes: 0, percent: 0, status: 'error' });
    expect(get(modelState).error).toBe('Download failed');
    expect(get(modelState).failed).toEqual({ a: 'Download failed' });
  });

  it.each([
    [{ status: 'fetching_file_list', percent: 0 }, 'Fetching file list...'],
    [{ status: 'downloading', percent: 45.6 }, 'Downloading... 46%'],
    [{ status: 'error', percent: 0, error: 'disk full' }, 'Error: disk full'],
    [{ status: 'paused', percent: 0 }, 'paused'],
  ])('download status %j reads %s', (progress, text) => expect(downloadStatusText(progress)).toBe(text));
});

describe('language names', () => {
  it.each([
    ['afrikaans', 'Afrikaans'],
    ['klingon', 'Klingon'],
    ['minnan_traditional', '閩南語 繁體 (Minnan)'],
    ['toString', 'ToString'],
  ])('%s is shown as %s', (key, name) => expect(languageDisplayName(key)).toBe(name));
});

describe('local server loading state', () => {
  it('drops a ready report after 1.5 s and keeps an error', async () => {
    vi.useFakeTimers();
    bridge = installMockBridge();
    await setupServiceListeners();
    bridge.emit('service-loading', { status: 'loading', message: 'Loading model', progress: 0.456 });
    expect(get(isServiceLoading)).toBe(true);
    expect(get(loadingProgress)).toBe(46);
    bridge.emit('service-loading', { status: 'ready', message: 'Ready' });
    vi.advanceTimersByTime(1499);
    expect(get(serviceLoading)?.status).toBe('ready');
    vi.advanceTimersByTime(1);
    expect(get(serviceLoading)).toBeNull();
    bridge.emit('service-loading', { status: 'error', message: 'Failed', errorCode: 'E003' });
    vi.advanceTimersByTime(10_000);
    expect(get(serviceLoading)?.errorCode).toBe('E003');
    removeServiceListeners();
  });
});
