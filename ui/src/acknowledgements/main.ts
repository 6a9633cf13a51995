// The acknowledgements window follows the main window's theme, also when it changes while open,
// and closes on Escape or Ctrl+W like the desktop's other small windows.
import { loadTheme, THEME_KEY } from '../lib/stores/storedTheme';

const applyTheme = () => document.documentElement.setAttribute('data-theme', loadTheme());
applyTheme();
window.addEventListener('storage', (event) => {
  if (event.key === THEME_KEY) applyTheme();
});
window.addEventListener('keydown', (event) => {
  const closeKey = event.key === 'Escape' || (event.ctrlKey && event.key.toLowerCase() === 'w');
  if (!closeKey) return;
  event.preventDefault();
  window.close();
});
