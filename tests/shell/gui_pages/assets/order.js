// Counts the events that came before a command's answer, and reports them with it.
const shell = window.__corvel__;
const seen = [];

(async () => {
  await shell.listen('tick', (payload) => seen.push(payload.n));
  const answer = await shell.invoke('emit_then_answer', {});
  await shell.invoke('report', { name: 'order', value: { seen: [...seen], answer } });
})();
