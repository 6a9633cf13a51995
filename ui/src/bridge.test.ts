import { afterEach, describe, expect, it } from 'vitest';
import { convertFileSrc, invoke, listen, messageDialog, openFileDialog } from './bridge';
import { installMockBridge, mockFileSrc, type MockBridge } from './testing/mockBridge';

let bridge: MockBridge | undefined;
afterEach(() => {
  bridge?.uninstall();
  bridge = undefined;
  delete window.__corvel__;
});

// A bare shell whose invoke settles the way the test says, for rejections the mock never makes.
function installShellRejecting(reason: unknown): void {
  window.__corvel__ = {
    invoke: () => Promise.reject(reason),
    listen: () => Promise.reject(reason),
    convertFileSrc: (path) => path,
  };
}

describe('invoke', () => {
  it('sends the command with its named arguments and resolves with the JSON result', async () => {
    bridge = installMockBridge({ get_file_info: (args) => ({ path: args.filePath, durationSecs: 1.5 }) });

    const info = await invoke<{ path: string; durationSecs: number }>('get_file_info', { filePath: '/tmp/a b.wav' });

    expect(info).toEqual({ path: '/tmp/a b.wav', durationSecs: 1.5 });
    expect(bridge.calls).toEqual([{ command: 'get_file_info', args: { filePath: '/tmp/a b.wav' } }]);
  });

  it('sends an empty argument object when none is given and resolves null for no result', async () => {
    bridge = installMockBridge({ cancel_dictation: () => undefined });

    await expect(invoke('cancel_dictation')).resolves.toBeNull();
    expect(bridge.callsOf('cancel_dictation')).toEqual([{}]);
  });

  it.each([
    ['an Error from the shell', new Error('Model not downloaded: whisper-large'), 'Model not downloaded: whisper-large'],
    ['a bare string', 'Recording already in progress', 'Recording already in progress'],
    ['text with quotes and a newline', 'Failed: "x"\nline 2', 'Failed: "x"\nline 2'],
    ['the empty text', '', ''],
    ['a non-text reason', 42, '42'],
  ])('rejects with an Error carrying the plain text, given %s', async (_, reason, message) => {
    installShellRejecting(reason);

    const failure = await invoke('start_streaming').catch((error: unknown) => error);

    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(message);
  });

  it('rejects with the text a failing command handler gives', async () => {
    bridge = installMockBridge({ stop_streaming: () => { throw 'Not recording'; } });

    await expect(invoke('stop_streaming')).rejects.toThrow(new Error('Not recording'));
  });

  it('rejects, without throwing synchronously, when the shell is missing', async () => {
    const pending = invoke('get_models');

    await expect(pending).rejects.toThrow('The application shell is not available');
  });
});

describe('listen', () => {
  it('delivers each payload until the returned function ends the listening', async () => {
    bridge = installMockBridge();
    const seen: unknown[] = [];
    const unlisten = await listen<{ rms: number }>('audio-level', (payload) => seen.push(payload));

    bridge.emit('audio-level', { rms: 0.25 });
    bridge.emit('streaming-status', { duration: 1 });
    bridge.emit('audio-level', { rms: 0.5 });
    unlisten();
    bridge.emit('audio-level', { rms: 0.75 });

    expect(seen).toEqual([{ rms: 0.25 }, { rms: 0.5 }]);
    expect(bridge.listenerCount('audio-level')).toBe(0);
  });

  it('ends only its own registration when one handler listens twice', async () => {
    bridge = installMockBridge();
    const seen: unknown[] = [];
    const handler = (payload: unknown) => seen.push(payload);
    const first = await listen('history-updated', handler);
    await listen('history-updated', handler);

    first();
    bridge.emit('history-updated', null);

    expect(seen).toEqual([null]);
  });

  it('rejects with the plain text when the shell refuses the subscription', async () => {
    installShellRejecting('not allowed');

    await expect(listen('audio-level', () => {})).rejects.toThrow(new Error('not allowed'));
  });
});

describe('convertFileSrc', () => {
  it.each([
    ['/home/u/.local/share/app/audio/rec 1.wav', 'audio', undefined],
    ['/tmp/chat/image.png', 'image', 'image'],
    ['/tmp/recording.wav', 'audio', 'audio'],
  ] as const)('hands %s to the shell as %s', (path, expectedKind, kind) => {
    bridge = installMockBridge();

    expect(convertFileSrc(path, kind)).toBe(mockFileSrc(path, expectedKind));
  });
});

describe('dialogs', () => {
  it.each([
    ['dismissed', null, null],
    ['one path', '/music/a.wav', ['/music/a.wav']],
    ['several paths', ['/a.wav', '/b.flac'], ['/a.wav', '/b.flac']],
  ])('openFileDialog resolves the %s case as a list or null', async (_, chosen, expected) => {
    bridge = installMockBridge({ 'plugin:dialog|open': () => chosen });
    const options = { multiple: true, filters: [{ name: 'Audio', extensions: ['wav', 'm4a'] }] };

    await expect(openFileDialog(options)).resolves.toEqual(expected);
    expect(bridge.callsOf('plugin:dialog|open')).toEqual([options]);
  });

  it('messageDialog sends the text and its options to the message operation', async () => {
    bridge = installMockBridge({ 'plugin:dialog|message': () => null });

    await messageDialog('Disk full', { title: 'Error Stopping Recording', kind: 'error' });

    expect(bridge.callsOf('plugin:dialog|message')).toEqual([
      { message: 'Disk full', title: 'Error Stopping Recording', kind: 'error' },
    ]);
  });
});
