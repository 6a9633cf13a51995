// A page of a window without grants: application commands work, framework operations do not.
const shell = window.__corvel__;
const outcome = (promise) =>
  promise.then((value) => ({ value }), (error) => ({ isError: error instanceof Error, message: error.message }));

(async () => {
  const listen = await outcome(shell.listen('ping', () => {}));
  const dialog = await outcome(shell.invoke('plugin:dialog|message', { message: 'hello' }));
  await shell.invoke('report', { name: 'refused', value: { listen, dialog } });
})();
