// Reports what local storage kept from an earlier run, stores a value and quits.
const shell = window.__corvel__;
(async () => {
  await shell.invoke('report', { name: 'stored', value: localStorage.getItem('corvel-test') });
  localStorage.setItem('corvel-test', 'kept');
  await shell.invoke('quit', {});
})();
