// Asks for audio files through the shell's open-file dialog and reports the answer.
const shell = window.__corvel__;
(async () => {
  const chosen = await shell.invoke('plugin:dialog|open', {
    title: 'Choose audio',
    multiple: true,
    filters: [{ name: 'Audio', extensions: ['wav'] }],
  });
  await shell.invoke('report', { name: 'chosen', value: chosen });
})();
