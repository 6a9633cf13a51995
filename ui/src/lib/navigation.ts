// What the main window shows. Not persisted: every page load starts on the main view.
import { derived, writable } from 'svelte/store';

export type View = 'main' | 'settings' | 'history-detail' | 'setup';
export type MainTab = 'transcribe' | 'chat';

export interface NavigationState {
  view: View;
  historyRecordId: string | null;
  mainTab: MainTab;
}

export const navigationState = writable<NavigationState>({ view: 'main', historyRecordId: null, mainTab: 'transcribe' });

export const currentView = derived(navigationState, (state) => state.view);
export const currentHistoryRecordId = derived(navigationState, (state) => state.historyRecordId);
export const mainTab = derived(navigationState, (state) => state.mainTab);

export const showMain = () => navigationState.update((state) => ({ ...state, view: 'main', historyRecordId: null }));
export const showSettings = () =>
  navigationState.update((state) => ({ ...state, view: 'settings', historyRecordId: null }));
export const showHistoryDetail = (recordId: string) =>
  navigationState.update((state) => ({ ...state, view: 'history-detail', historyRecordId: recordId }));
export const showSetup = () => navigationState.update((state) => ({ ...state, view: 'setup', historyRecordId: null }));
export const switchMainTab = (tab: MainTab) =>
  navigationState.update((state) => ({ ...state, view: 'main', historyRecordId: null, mainTab: tab }));
