// Reports every "update" payload as it arrives. After the fourth it hands the bridge a change of
// a payload it never got, as a lost delivery would leave it: the shell then sends the last whole.
const shell = window.__corvel__;
const report = (name, value) => shell.invoke('report', { name, value });

(async () => {
  let count = 0;
  await shell.listen('update', (payload) => {
    count += 1;
    void report('update ' + count, payload);
    if (count === 4) shell.__dispatch('update', '{"text":"lost"}', '999999', '{"text":3}', '999998');
  });
  await report('listening', true);
})();
