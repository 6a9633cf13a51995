// The overlay's state: which mode is shown, the live text, the countdown. Kept apart from the
// markup so that the rules can be checked without a window.
import { writable, get } from 'svelte/store';
import { invoke, listen, type UnlistenFn } from '../bridge';
import { formatClock } from '../lib/history/format';

export const NO_SPEECH = '(No speech detected)';

export type OverlayMode = 'recording' | 'result' | 'copy';

export interface OverlayState {
  mode: OverlayMode;
  status: string;
  processing: boolean;
  duration: string;
  preview: string;
  previewEmpty: boolean;
  resultText: string;
  /** resultText is why transcription failed, in the core's words: there is nothing to paste. */
  failed: boolean;
  countdown: number | null;
  countdownSecs: number;
  /** In copy mode: why the paste did not arrive, in the core's words; null when the user switched apps. */
  notPasted: string | null;
  /** When the countdown started (performance.now()), for the emptying bar. */
  countdownStarted: number | null;
}

export const initialOverlay = (): OverlayState => ({
  mode: 'recording',
  status: 'Listening...',
  processing: false,
  duration: '00:00',
  preview: 'Waiting for speech...',
  previewEmpty: true,
  resultText: '',
  failed: false,
  countdown: null,
  countdownSecs: 0,
  notPasted: null,
  countdownStarted: null,
});

/** The reply of get_dictation_status, as far as the overlay reads it. */
export interface DictationStatus {
  isActive: boolean;
  isCountdown: boolean;
  isCopyMode: boolean;
  isProcessing: boolean;
  duration: number;
  text: string;
  pendingText: string | null;
}

const COUNTDOWN_SECS = 3;

/** A primary-button press moves the whole window, except on a button or a text area. */
export function pressMovesWindow(button: number, target: EventTarget | null): boolean {
  if (button !== 0) return false;
  return !(target instanceof Element && target.closest('button, .text'));
}

/**
 * A long live text: its last 77 characters behind "...", from the first word that starts in
 * them, so that the preview never opens with the end of a word.
 */
export function previewOf(text: string): string {
  if (text.length <= 80) return text;
  const tail = text.slice(-77);
  const startsAtWord = /\s/.test(text[text.length - 78]) || /^\s/.test(tail);
  const firstWord = startsAtWord ? -1 : tail.search(/\s\S/);
  return `...${(firstWord >= 0 ? tail.slice(firstWord + 1) : tail).trimStart()}`;
}

/** How many whole lines of `lineHeight` fit in `available` pixels: one at least, `most` at most. */
export function wholeLines(available: number, lineHeight: number, most: number): number {
  return Math.min(most, Math.max(1, Math.floor(available / lineHeight)));
}

export function createOverlay() {
  const state = writable<OverlayState>(initialOverlay());
  let timer: ReturnType<typeof setInterval> | null = null;
  // Once cancelled nothing of this dictation may be pasted, whatever arrives later.
  let cancelled = false;
  let unlisteners: UnlistenFn[] = [];
  // An event came after the listeners were registered: it is newer than any status read since.
  let heard = false;
  // A dictation runs: the recording's own events (text, time, level) are its. The page listens to
  // them only meanwhile: a recording in the main window sends them tens of times a second, and
  // every delivery to this hidden page is work for the web process it shares with the main one.
  let dictating = false;
  let takeLevel: (rms: number) => void = () => {};
  let recordingUnlisteners: Promise<UnlistenFn[]> | null = null;

  function followRecording(follow: boolean) {
    if (follow === (recordingUnlisteners !== null)) return;
    if (!follow) {
      const ending = recordingUnlisteners;
      recordingUnlisteners = null;
      void ending?.then((ends) => ends.forEach((end) => end()));
      return;
    }
    // What arrives just after the dictation ended, before the listeners are gone, is not its.
    const whileDictating =
      <T>(take: (payload: T) => void) =>
      (payload: T) => {
        if (dictating) take(payload);
      };
    recordingUnlisteners = Promise.all([
      listen<{ text: string }>('transcription-update', whileDictating(onLiveText)),
      listen<{ duration: number }>('streaming-status', whileDictating(onDuration)),
      listen<{ rms: number }>('audio-level', whileDictating((p: { rms: number }) => takeLevel(p.rms))),
    ]).catch((error) => {
      console.error("Failed to listen to the dictation's recording:", error);
      return [];
    });
  }

  function setDictating(active: boolean) {
    dictating = active;
    followRecording(active);
  }

  function onDuration(payload: { duration: number }) {
    // Ten a second, a new clock once a second.
    const duration = formatClock(payload.duration);
    if (get(state).duration !== duration) state.update((s) => ({ ...s, duration }));
  }

  const stopCountdown = () => {
    if (timer) clearInterval(timer);
    timer = null;
  };

  function onLiveText(payload: { text: string }) {
    heard = true;
    if (!payload.text) return;
    state.update((s) => ({ ...s, preview: previewOf(payload.text), previewEmpty: false }));
  }

  function onStatus(payload: { isActive: boolean; message?: string | null }) {
    heard = true;
    const message = payload.message ?? '';
    setDictating(payload.isActive);
    if (!payload.isActive) {
      // The dictation ended and the window is hidden: the next one is shown from the start.
      stopCountdown();
      cancelled = false;
      state.set(initialOverlay());
      return;
    }
    if (message === 'Processing...' || message === 'Refining...') {
      state.update((s) => ({ ...s, status: message, processing: true }));
    } else if (payload.isActive && !get(state).processing) {
      state.update((s) => ({ ...s, status: 'Listening...' }));
    }
  }

  function onResult(payload: { text: string; countdownSecs: number; error?: string | null }) {
    heard = true;
    stopCountdown();
    const seconds = Math.max(0, Math.floor(payload.countdownSecs));
    state.update((s) => ({
      ...s,
      processing: false,
      mode: 'result',
      resultText: payload.text || payload.error || NO_SPEECH,
      failed: !payload.text && !!payload.error,
      countdown: seconds,
      countdownSecs: seconds,
      countdownStarted: performance.now(),
    }));
    if (cancelled) return;
    timer = setInterval(() => {
      const next = (get(state).countdown ?? 0) - 1;
      state.update((s) => ({ ...s, countdown: Math.max(0, next) }));
      if (next <= 0) {
        stopCountdown();
        if (!cancelled) invoke('dictation_auto_inject').catch((error) => console.error('Failed to auto-inject:', error));
      }
    }, 1000);
  }

  function onCopyMode(payload: { text: string; error?: string | null }) {
    heard = true;
    stopCountdown();
    state.update((s) => ({
      ...s,
      processing: false,
      mode: 'copy',
      resultText: payload.text || NO_SPEECH,
      failed: false,
      countdown: null,
      notPasted: payload.error ?? null,
    }));
  }

  // What was sent before the page listened is lost to it: the core's current state stands in.
  function catchUp(status: DictationStatus) {
    if (heard) return;
    setDictating(status.isActive);
    const pending = status.pendingText ?? '';
    if (status.isCopyMode) return onCopyMode({ text: pending });
    if (status.isCountdown) return onResult({ text: pending, countdownSecs: COUNTDOWN_SECS });
    if (status.isProcessing) return onStatus({ isActive: true, message: 'Processing...' });
    if (status.isActive) {
      onLiveText({ text: status.text });
      state.update((s) => ({ ...s, duration: formatClock(status.duration) }));
    }
  }

  function cancel() {
    cancelled = true;
    stopCountdown();
    invoke('cancel_dictation').catch((error) => console.error('Failed to cancel dictation:', error));
  }

  return {
    state,
    onLiveText,
    onStatus,
    onResult,
    onCopyMode,
    catchUp,
    cancel,
    onDuration,
    async start(onLevel: (rms: number) => void): Promise<void> {
      takeLevel = onLevel;
      unlisteners = await Promise.all([
        listen<{ text: string }>('dictation-text-update', onLiveText),
        listen<{ isActive: boolean; message?: string | null }>('dictation-status', onStatus),
        listen<{ text: string; countdownSecs: number; error?: string | null }>('dictation-result', onResult),
        listen<{ text: string; error?: string | null }>('dictation-copy-mode', onCopyMode),
      ]);
      try {
        catchUp(await invoke<DictationStatus>('get_dictation_status'));
      } catch (error) {
        console.error('Failed to read the dictation status:', error);
      }
    },
    stop() {
      stopCountdown();
      followRecording(false);
      for (const unlisten of unlisteners) unlisten();
      unlisteners = [];
    },
  };
}
