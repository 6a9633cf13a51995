// The page-wide stores the header, chat, settings and setup views read, in one place.
export { currentView, mainTab, navigationState, showMain, showSettings, showSetup, switchMainTab } from './navigation';
export {
  audioSettings,
  dictationSettings,
  settings,
  theme,
  toggleTheme,
  updateAudioSettings,
  updateDictationSettings,
} from './stores/preferences';
export type { AudioSettings, DictationSettings, Settings } from './stores/preferences';
export { availableModels, downloadedModels, downloadStatusText, modelState } from './stores/models';
export type { CatalogModel, DownloadProgress } from './stores/models';
export { isServiceLoading, loadingMessage, loadingProgress, serviceStatus } from './stores/service';
