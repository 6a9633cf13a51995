// Reports every "update" payload, with how much of its text and of its segment list the bridge
// says is as before (the payload before it), and whether that and the text read from a place on
// agree with the payloads themselves. Every fourth update from the second is read only two
// updates later, after later changes came: it must still be its own payload. After one that says
// so it hands the bridge a change of a payload it never got, as a lost delivery would leave it:
// the shell then sends the last one whole.
const shell = window.__corvel__;
const report = (name, value) => shell.invoke('report', { name, value });

(async () => {
  let count = 0;
  let lost = false;
  const received = [];
  const late = [];
  const check = (number) => {
    const payload = received[number];
    const previous = received[number - 1];
    const text = payload.text;
    const before = previous ? previous.text : '';
    const unchanged = shell.unchangedLength(payload, 'text');
    const places = [0, unchanged, Math.floor(text.length / 2), Math.max(0, text.length - 1), text.length];
    const segments = payload.segments;
    const beforeSegments = previous ? previous.segments : null;
    const items = Array.isArray(segments) && Array.isArray(beforeSegments) ? shell.unchangedItems(segments, beforeSegments) : 0;
    const consistent = text.slice(0, unchanged) === before.slice(0, unchanged) &&
      places.every((from) => shell.textFrom(payload, 'text', from) === text.slice(from)) &&
      (items === 0 || segments.slice(0, items).every((item, i) => item === beforeSegments[i]));
    void report('update ' + number, { payload, unchanged, items, consistent });
  };
  await shell.listen('update', (payload) => {
    count += 1;
    received[count] = payload;
    if (count % 4 === 0) for (const number of late.splice(0)) check(number);
    if (count % 4 === 2) late.push(count);
    else check(count);
    if (payload.then === 'lose track' && !lost) {
      lost = true;
      shell.__dispatch('update', '{"text":"lost"}', '999999', '{"text":3}', '999998');
    }
  });
  await report('listening', true);
})();
