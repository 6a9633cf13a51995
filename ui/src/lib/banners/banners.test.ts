import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import UpdateBanner from './UpdateBanner.svelte';
import DiarizationBanner from './DiarizationBanner.svelte';
import {
  dismissUpdate,
  resetUpdateStore,
  setupUpdateListener,
  showUpdateBanner,
  updateStatus,
  type UpdateStatusEvent,
} from '../stores/update';
import {
  diarizationModelsReady,
  downloadDiarizationModels,
  promptDiarizationDownload,
  resetDiarizationStore,
  setupDiarizationListener,
  showDiarizationBanner,
} from '../stores/diarization';

let bridge: MockBridge;
let target: HTMLElement;
let mounted: Record<string, unknown>[] = [];

function show(component: typeof UpdateBanner | typeof DiarizationBanner): void {
  mounted.push(mount(component, { target }));
  flushSync();
}

function text(): string {
  flushSync();
  return target.textContent?.replace(/\s+/g, ' ').trim() ?? '';
}

function button(name: string): HTMLButtonElement {
  const found = [...target.querySelectorAll('button')].find(
    (b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name,
  );
  if (!found) throw new Error(`no button ${name} in: ${text()}`);
  return found;
}

function updateEvent(payload: UpdateStatusEvent): void {
  bridge.emit('update-status', payload);
  flushSync();
}

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  resetUpdateStore();
  resetDiarizationStore();
  bridge = installMockBridge();
  await setupUpdateListener();
  await setupDiarizationListener();
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(() => {
  for (const component of mounted) unmount(component);
  mounted = [];
  target.remove();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('update banner', () => {
  it.each<[UpdateStatusEvent, string]>([
    [{ state: 'checking' }, 'Checking for updates...'],
    [{ state: 'available', version: '0.12.0' }, 'Version 0.12.0 is available Update'],
    [{ state: 'available' }, 'Version is available Update'],
    [
      {
        state: 'available',
        version: '0.12.0',
        installBlocked: "This installation is managed by the system's package manager; update it there",
      },
      "Version 0.12.0 is available This installation is managed by the system's package manager; update it there",
    ],
    [{ state: 'downloading', version: '0.12.0', progress: 0.456 }, 'Downloading 0.12.0... 46%'],
    [{ state: 'downloading', version: '0.12.0', progress: 0.125 }, 'Downloading 0.12.0... 13%'],
    [{ state: 'downloading', version: '0.12.0' }, 'Downloading 0.12.0... 0%'],
    [{ state: 'ready', version: '0.12.0' }, 'Version 0.12.0 is ready to install Restart to Update'],
    [{ state: 'not-available' }, "You're up to date"],
    [{ state: 'error', error: 'HTTP 503 Service Unavailable' }, 'Update error: HTTP 503 Service Unavailable'],
  ])('%j shows %j', (payload, expected) => {
    show(UpdateBanner);
    updateEvent(payload);
    expect(get(showUpdateBanner)).toBe(true);
    expect(text()).toBe(expected);
  });

  it('says once, as a plain notice, that this build has no update source', () => {
    vi.useFakeTimers();
    show(UpdateBanner);
    updateEvent({ state: 'error', error: 'This build has no update source' });
    expect(text()).toBe('This build has no update source');
    const banner = target.querySelector('[data-testid=update-banner]')!;
    expect(banner.getAttribute('role')).toBe('status');
    expect(banner.classList.contains('failed')).toBe(false);
    vi.advanceTimersByTime(3000);
    expect(get(updateStatus)).toBeNull();
  });

  it('shows release notes as text, never as markup', () => {
    show(UpdateBanner);
    updateEvent({ state: 'available', version: '1.0.0', notes: '<img src=x onerror="window.__pwned=1">Fixes' });
    expect(target.querySelector('img')).toBeNull();
    expect(text()).toContain('<img src=x onerror="window.__pwned=1">Fixes');
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  it('a dismissed version stays hidden; another version shows again', () => {
    updateEvent({ state: 'available', version: '0.12.0' });
    dismissUpdate();
    expect(get(updateStatus)).toBeNull();
    updateEvent({ state: 'available', version: '0.12.0' });
    expect(get(showUpdateBanner)).toBe(false);
    updateEvent({ state: 'downloading', version: '0.12.0' });
    expect(get(showUpdateBanner)).toBe(true);
    updateEvent({ state: 'available', version: '0.12.1' });
    expect(get(showUpdateBanner)).toBe(true);
  });

  it('"up to date" clears itself after 3 s, even when another status came meanwhile', () => {
    vi.useFakeTimers();
    show(UpdateBanner);
    updateEvent({ state: 'not-available' });
    vi.advanceTimersByTime(1000);
    updateEvent({ state: 'checking' });
    vi.advanceTimersByTime(2000);
    expect(get(updateStatus)).toBeNull();
  });

  it('a download that fails shows the reason in the banner', async () => {
    bridge.handle('download_update', () => {
      throw new Error('Failed to download update: HTTP 404 Not Found');
    });
    show(UpdateBanner);
    updateEvent({ state: 'available', version: '0.12.0' });
    button('Update').click();
    await vi.waitFor(() => expect(text()).toBe('Update error: Failed to download update: HTTP 404 Not Found Retry'));
    button('Dismiss').click();
    expect(get(showUpdateBanner)).toBe(false);
  });

  it('a package whose checksum does not match offers Retry, which downloads that version again', async () => {
    // As the core reports it: the download's statuses, its failure, then the command's rejection.
    bridge.handle('download_update', () => {
      updateEvent({ state: 'downloading', version: '0.12.0', progress: 0 });
      updateEvent({ state: 'error', error: 'SHA-256 checksum mismatch' });
      throw new Error('SHA-256 checksum mismatch');
    });
    show(UpdateBanner);
    updateEvent({ state: 'available', version: '0.12.0' });
    button('Update').click();
    await vi.waitFor(() => expect(text()).toBe('Update error: SHA-256 checksum mismatch Retry'));

    bridge.handle('download_update', () => {
      updateEvent({ state: 'downloading', version: '0.12.0', progress: 0.25 });
      return null;
    });
    button('Retry').click();
    await vi.waitFor(() => expect(text()).toBe('Downloading 0.12.0... 25%'));
    expect(bridge.callsOf('download_update')).toHaveLength(2);

    // A later check that fails has nothing to retry.
    updateEvent({ state: 'checking' });
    updateEvent({ state: 'error', error: 'HTTP 503 Service Unavailable' });
    expect(text()).toBe('Update error: HTTP 503 Service Unavailable');
  });

  it('a second download refused while one runs leaves the running one shown', async () => {
    bridge.handle('download_update', () => {
      throw new Error('An update download is already running');
    });
    show(UpdateBanner);
    updateEvent({ state: 'available', version: '0.12.0' });
    button('Update').click();
    updateEvent({ state: 'downloading', version: '0.12.0', progress: 0.5 });
    // The banner logs the rejection once the store has seen it.
    await vi.waitFor(() =>
      expect(console.error).toHaveBeenCalledWith('[Updater] Download failed:', expect.any(Error)),
    );
    expect(text()).toBe('Downloading 0.12.0... 50%');
  });

  it('"Restart to Update" installs', async () => {
    bridge.handle('install_update', () => null);
    show(UpdateBanner);
    updateEvent({ state: 'ready', version: '0.12.0' });
    button('Restart to Update').click();
    await vi.waitFor(() => expect(bridge.callsOf('install_update')).toHaveLength(1));
  });
});

describe('speaker-model banner', () => {
  const progress = (status: string, extra: object = {}) =>
    bridge.emit('diarization-download-progress', {
      downloadedBytes: 1, totalBytes: 2, percent: 0, status, currentFile: 'Segmentation Model', error: null, ...extra,
    });

  it.each([
    ['downloading', { percent: 12.5 }, 'Downloading Segmentation Model... 13%'],
    ['extracting', { percent: 99.4 }, 'Setting up Segmentation Model... 99%'],
    ['completed', {}, 'Speaker ID models ready'],
  ])('%s shows %j', (status, extra, expected) => {
    show(DiarizationBanner);
    progress(status, extra);
    expect(text()).toBe(expected);
  });

  it('the prompt offers the download and stays until the first progress arrives', async () => {
    bridge.handle('download_diarization_models', () => null);
    show(DiarizationBanner);
    promptDiarizationDownload();
    expect(text()).toBe('Speaker ID requires model download (~34 MB) Download');
    button('Download').click();
    await vi.waitFor(() => expect(bridge.callsOf('download_diarization_models')).toHaveLength(1));
    expect(get(showDiarizationBanner)).toBe(true);
    button('Dismiss').click();
    expect(get(showDiarizationBanner)).toBe(false);
  });

  it('completion marks the models ready and hides the banner 2 s later', () => {
    vi.useFakeTimers();
    progress('completed');
    expect(get(diarizationModelsReady)).toBe(true);
    vi.advanceTimersByTime(1999);
    expect(get(showDiarizationBanner)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(get(showDiarizationBanner)).toBe(false);
  });

  const offline = 'Failed to download Segmentation Model: Could not resolve host: github.invalid';

  it('a failed download shows its reason and Retry until the next attempt', async () => {
    show(DiarizationBanner);
    progress('error', { error: offline, currentFile: '' });
    expect(text()).toBe(`Could not download the speaker models: ${offline} Retry`);
    expect(get(showDiarizationBanner)).toBe(true);
    expect(get(diarizationModelsReady)).toBe(false);

    bridge.handle('download_diarization_models', () => new Promise(() => {}));
    button('Retry').click();
    expect(text()).toBe('Speaker ID requires model download (~34 MB) Download');
    expect(bridge.callsOf('download_diarization_models')).toHaveLength(1);
  });

  it('a command that fails without an error report shows its own text, and is still reported', async () => {
    bridge.handle('download_diarization_models', () => {
      throw new Error('Failed to create models directory: Permission denied');
    });
    show(DiarizationBanner);
    promptDiarizationDownload();
    await expect(downloadDiarizationModels()).rejects.toThrow('Permission denied');
    expect(text()).toBe('Could not download the speaker models: Failed to create models directory: Permission denied Retry');
  });

  it('a failure the core reported keeps the report\'s text when the command then fails', async () => {
    bridge.handle('download_diarization_models', () => {
      progress('error', { error: offline, currentFile: '' });
      throw new Error('something else');
    });
    show(DiarizationBanner);
    await expect(downloadDiarizationModels()).rejects.toThrow();
    expect(text()).toBe(`Could not download the speaker models: ${offline} Retry`);
  });
});
