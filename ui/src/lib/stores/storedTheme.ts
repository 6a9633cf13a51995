// The colour theme as the pages keep it in their shared local storage: read by the main window's
// store and by the other windows, which follow the main window's choice.
import { readStored } from './readStored';

export const THEME_KEY = 'corvel-voice-theme';

export type Theme = 'dark' | 'light';

export function loadTheme(): Theme {
  try {
    const stored = readStored(THEME_KEY);
    return stored === 'light' || stored === 'dark' ? stored : 'dark';
  } catch (error) {
    console.error('Failed to load theme:', error);
    return 'dark';
  }
}
