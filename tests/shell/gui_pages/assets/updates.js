// Reports every "update" payload as it arrives, with how much of its text and of its segment list
// the bridge says is as before, and whether that and the text read from a place on agree with the
// payload itself. After one
// that says so it hands the bridge a change of a payload it never got, as a lost delivery would
// leave it: the shell then sends the last one whole.
const shell = window.__corvel__;
const report = (name, value) => shell.invoke('report', { name, value });

(async () => {
  let count = 0;
  let lost = false;
  let before = '';
  let beforeSegments = null;
  await shell.listen('update', (payload) => {
    count += 1;
    const text = payload.text;
    const unchanged = shell.unchangedLength(payload, 'text');
    const places = [0, unchanged, Math.floor(text.length / 2), Math.max(0, text.length - 1), text.length];
    const segments = payload.segments;
    const items = Array.isArray(segments) && Array.isArray(beforeSegments) ? shell.unchangedItems(segments, beforeSegments) : 0;
    const consistent = text.slice(0, unchanged) === before.slice(0, unchanged) &&
      places.every((from) => shell.textFrom(payload, 'text', from) === text.slice(from)) &&
      (items === 0 || segments.slice(0, items).every((item, i) => item === beforeSegments[i]));
    before = text;
    beforeSegments = segments;
    void report('update ' + count, { payload, unchanged, items, consistent });
    if (payload.then === 'lose track' && !lost) {
      lost = true;
      shell.__dispatch('update', '{"text":"lost"}', '999999', '{"text":3}', '999998');
    }
  });
  await report('listening', true);
})();
