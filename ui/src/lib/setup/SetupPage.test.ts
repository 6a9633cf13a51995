import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import { installMockBridge, type MockBridge } from '../../testing/mockBridge';
import { render, type Mounted } from '../../testing/dom';
import SetupPage from './SetupPage.svelte';
import { navigationState, showSetup } from '../navigation';
import { SETUP_COMPLETED_KEY, resetPermissionState, shouldShowSetup } from '../stores/permissions';

let bridge: MockBridge;
let view: Mounted;
let answer: {
  accessibility: string;
  microphone: string;
  accessibilityReason?: string | null;
  accessibilityLimit?: string | null;
  microphoneReason?: string | null;
  soundSettings?: boolean;
};

const step = (name: string) => view.query(`[data-testid=step-${name}]`)!;
const stepText = (name: string) => step(name).textContent!.replace(/\s+/g, ' ');

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  answer = { accessibility: 'denied', microphone: 'not_determined' };
  bridge = installMockBridge({
    check_all_permissions: () => answer,
    request_dictation_permissions: () => false,
    request_microphone_permission: () => 'granted',
    open_system_preferences: () => null,
  });
  resetPermissionState();
  showSetup();
});

afterEach(() => {
  view.destroy();
  bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function open(): Promise<void> {
  view = render(SetupPage);
  await vi.advanceTimersByTimeAsync(0);
}

describe('setup page', () => {
  it('says why dictation cannot work here in place of buttons that cannot help', async () => {
    const reason = 'The X display ":1" has no XInput 2 extension: the hotkey needs it';
    answer = { accessibility: 'denied', microphone: 'granted', accessibilityReason: reason };
    await open();
    expect(view.query('[data-testid=accessibility-reason]')?.textContent).toBe(reason);
    expect(step('accessibility').querySelector('button')).toBeNull();
  });

  it('turns a step to "Granted" within one poll when granted elsewhere, and stops polling when left', async () => {
    await open();
    expect(stepText('accessibility')).toContain('Allow');
    answer = { accessibility: 'granted', microphone: 'not_determined' };
    await vi.advanceTimersByTimeAsync(1500);
    expect(stepText('accessibility')).toContain('Granted');
    expect(step('accessibility').classList.contains('granted')).toBe(true);

    view.destroy();
    const checks = bridge.callsOf('check_all_permissions').length;
    await vi.advanceTimersByTimeAsync(6000);
    expect(bridge.callsOf('check_all_permissions')).toHaveLength(checks);
    view = render(SetupPage);
  });

  it.each([
    ['denied', true, ['Check Again', 'Open System Settings']],
    ['denied', false, ['Check Again']],
    ['not_determined', true, ['Allow', 'Open System Settings']],
    ['not_determined', false, ['Allow']],
    ['restricted', false, ['Allow']],
  ])('microphone %s with sound settings %s offers %j', async (microphone, soundSettings, buttons) => {
    answer = { accessibility: 'denied', microphone, soundSettings };
    await open();
    const labels = [...step('microphone').querySelectorAll('button')].map((b) => b.textContent!.trim());
    expect(labels).toEqual(buttons);
  });

  it('a denied microphone says in the core\'s words that the audio server is not answering, and "Check Again" asks again', async () => {
    const reason = 'The audio server is not answering: Connection refused';
    answer = { accessibility: 'granted', microphone: 'denied', microphoneReason: reason };
    await open();
    expect(view.query('[data-testid=microphone-reason]')?.textContent).toBe(reason);
    answer = { accessibility: 'granted', microphone: 'granted' };
    view.button('Check Again').click();
    await vi.advanceTimersByTimeAsync(0);
    expect(stepText('microphone')).toContain('Granted');
    expect(view.query('[data-testid=microphone-reason]')).toBeNull();
  });

  it('in a Wayland session typing is not shown as simply granted: the core says what dictation reaches', async () => {
    const limit = 'In this Wayland session dictation reaches only X11 applications: the dictation key works while one of them is in front, and the text is pasted only into them';
    answer = { accessibility: 'granted', microphone: 'granted', accessibilityLimit: limit };
    await open();
    expect(view.query('[data-testid=accessibility-limit]')?.textContent).toBe(limit);
    expect(stepText('accessibility')).toContain('X11 only');
    expect(stepText('accessibility')).not.toContain('Granted');
    // Shown as a limit: the step is neither green nor checked, its mark the badge's warning.
    expect(step('accessibility').classList.contains('granted')).toBe(false);
    expect(step('accessibility').classList.contains('limited')).toBe(true);
    const mark = (selector: string) => step('accessibility').querySelector(`${selector} path`)?.getAttribute('d');
    expect(mark('.step-icon')).toBe(mark('.badge.warning'));
  });

  it('"Allow" for typing asks the core, then checks again a second later', async () => {
    await open();
    const before = bridge.callsOf('check_all_permissions').length;
    view.button('Allow').click();
    await vi.advanceTimersByTimeAsync(999);
    expect(bridge.callsOf('request_dictation_permissions')).toHaveLength(1);
    const afterPoll = bridge.callsOf('check_all_permissions').length;
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf('check_all_permissions').length).toBeGreaterThan(afterPoll);
    expect(afterPoll).toBeGreaterThanOrEqual(before);
  });

  it('"Open System Settings" opens the sound settings; typing has no settings page to offer', async () => {
    answer = { accessibility: 'denied', microphone: 'denied', soundSettings: true };
    await open();
    const buttons = [...view.target.querySelectorAll('button')].filter((b) => b.textContent?.trim() === 'Open System Settings');
    expect(buttons).toHaveLength(1);
    buttons[0].click();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf('open_system_preferences')).toEqual([{ pane: 'microphone' }]);
  });

  it('"Continue" with nothing granted completes the setup for later starts', async () => {
    await open();
    view.button('Continue').click();
    expect(localStorage.getItem(SETUP_COMPLETED_KEY)).toBe('true');
    expect(get(navigationState).view).toBe('main');
    resetPermissionState();
    expect(get(shouldShowSetup)).toBe(false);
  });

  it('with both granted the footer says "Get Started"', async () => {
    answer = { accessibility: 'granted', microphone: 'granted' };
    await open();
    view.button('Get Started');
    expect(view.text()).not.toContain('Continue');
  });

  it('"Skip for now" leaves the page and is remembered', async () => {
    await open();
    view.button('Skip for now').click();
    expect(get(navigationState).view).toBe('main');
    resetPermissionState();
    expect(get(shouldShowSetup)).toBe(false);
  });
});
