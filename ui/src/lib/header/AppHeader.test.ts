import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync } from 'svelte';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { press, render, type, type Mounted } from '../../testing/dom';
import AppHeader from './AppHeader.svelte';
import { navigationState, showMain, showSettings, switchMainTab, theme } from '../shared';

let bridge: MockBridge;
let view: Mounted;

const textArea = () => view.query<HTMLTextAreaElement>('textarea')!;
const emailField = () => view.query<HTMLInputElement>('input[aria-label=Email]')!;

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  bridge = installMockBridge({ submit_user_feedback: () => null });
  theme.set('dark');
  switchMainTab('transcribe');
  view = render(AppHeader);
});

afterEach(() => {
  view.destroy();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('bar', () => {
  it('on the main view: product name, tabs, settings; the tabs switch', () => {
    expect(view.text()).toContain('Corvelion');
    view.button('Chat').click();
    expect(get(navigationState).mainTab).toBe('chat');
    expect(view.button('Chat').getAttribute('aria-selected')).toBe('true');
    view.button('Settings').click();
    expect(get(navigationState).view).toBe('settings');
  });

  it('on the settings view: back and "Settings" only, feedback and theme stay', () => {
    showSettings();
    flushSync();
    expect(view.text()).toContain('Settings');
    expect(view.text()).not.toContain('Transcribe');
    expect(view.query('button[aria-label="Settings"]')).toBeNull();
    view.button('Send feedback');
    view.button('Dark mode');
    view.button('Go back').click();
    expect(get(navigationState).view).toBe('main');
  });

  it('the marked theme button does nothing; the other switches', () => {
    view.button('Dark mode').click();
    expect(get(theme)).toBe('dark');
    view.button('Light mode').click();
    expect(get(theme)).toBe('light');
    expect(view.button('Light mode').getAttribute('aria-pressed')).toBe('true');
  });
});

describe('feedback form', () => {
  it('sends the trimmed text and a blank e-mail as null, shows "Sent!", closes 1.5 s later', async () => {
    vi.useFakeTimers();
    view.button('Send feedback').click();
    flushSync();
    view.button('Feature Request').click();
    expect(textArea().placeholder).toBe('Describe your idea...');
    type(textArea(), '  Add a dark tray icon \n');
    type(emailField(), '   ');
    view.button('Submit').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf('submit_user_feedback')).toEqual([
      { feedbackType: 'feature_request', description: 'Add a dark tray icon', email: null },
    ]);
    expect(view.text()).toContain('Sent!');
    await vi.advanceTimersByTimeAsync(1500);
    expect(view.query('[role=dialog]')).toBeNull();
  });

  it('sends an e-mail trimmed', async () => {
    view.button('Send feedback').click();
    flushSync();
    type(textArea(), 'Crash');
    type(emailField(), ' me@example.org ');
    view.button('Submit').click();
    await vi.waitFor(() => expect(bridge.callsOf('submit_user_feedback')[0]?.email).toBe('me@example.org'));
  });

  it('a blank description keeps Submit disabled, and Enter only adds a line', () => {
    view.button('Send feedback').click();
    flushSync();
    type(textArea(), '   ');
    expect(view.button('Submit').disabled).toBe(true);
    const enter = press(textArea(), 'Enter');
    expect(enter.defaultPrevented).toBe(false);
    expect(bridge.callsOf('submit_user_feedback')).toEqual([]);
  });

  it('a failed sending keeps the form and its contents and says why, until the next attempt', async () => {
    const reason = "Feedback can't be sent: this build has no report destination";
    bridge.handle('submit_user_feedback', () => {
      throw new Error(reason);
    });
    view.button('Send feedback').click();
    flushSync();
    type(textArea(), 'It froze');
    type(emailField(), 'me@example.org');
    view.button('Submit').click();
    await vi.waitFor(() => expect(view.query('[role=alert]')?.textContent).toBe(reason));
    expect(view.button('Submit').disabled).toBe(false);
    expect(textArea().value).toBe('It froze');
    expect(emailField().value).toBe('me@example.org');
    expect(view.text()).not.toContain('Sent!');
    expect(console.error).toHaveBeenCalledWith('Failed to submit feedback:', expect.any(Error));

    bridge.handle('submit_user_feedback', () => new Promise(() => {}));
    view.button('Submit').click();
    flushSync();
    expect(view.query('[role=alert]')).toBeNull();
  });

  it('reopening after Cancel starts clean; the backdrop closes, the form itself does not', () => {
    view.button('Send feedback').click();
    flushSync();
    view.button('Feature Request').click();
    type(textArea(), 'draft');
    view.button('Cancel').click();
    flushSync();
    expect(view.query('[role=dialog]')).toBeNull();

    view.button('Send feedback').click();
    flushSync();
    expect(textArea().value).toBe('');
    expect(view.button('Bug Report').getAttribute('aria-pressed')).toBe('true');
    view.query('[role=dialog]')!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    flushSync();
    expect(view.query('[role=dialog]')).not.toBeNull();
    view.query('.backdrop')!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
    flushSync();
    expect(view.query('[role=dialog]')).toBeNull();
  });
});

