// Calls through the bridge and reports each outcome back through the "report" command.
const shell = window.__corvel__;
const report = (name, value) => shell.invoke('report', { name, value });
const outcome = (promise) =>
  promise.then((value) => ({ value }), (error) => ({ isError: error instanceof Error, message: error.message }));

(async () => {
  await report('resolved', await outcome(shell.invoke('echo', { text: 'a "quoted" ü', list: [1, true, null] })));
  // A reply of half a megabyte, and one that is not ASCII, come back whole.
  const long = 'segment text, '.repeat(36000);
  const echoed = await outcome(shell.invoke('echo', { text: long }));
  await report('long reply', { same: echoed.value && echoed.value.text === long, length: echoed.value && echoed.value.text.length });
  await report('rejected', await outcome(shell.invoke('failing', {})));
  await report('unknown', await outcome(shell.invoke('no_such_command', {})));
  await report('file addresses', {
    audio: shell.convertFileSrc('/tmp/a b/ü.wav', 'audio'),
    image: shell.convertFileSrc('/tmp/a b/ü.png', 'image'),
  });
  const stop = await shell.listen('stopped-event', () => report('unlistened event arrived', true));
  stop();
  await shell.listen('ping', (payload) => report('event', payload));
  await report('listening', true);
})();
