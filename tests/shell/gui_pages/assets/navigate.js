// Tries to leave the application's origin and to fetch from an address the policy does not list.
const shell = window.__corvel__;
const report = (name, value) => shell.invoke('report', { name, value });

(async () => {
  const outside = await shell.invoke('outside_address', {});
  const fetched = await fetch(outside + '/fetch').then(() => 'fetched', (error) => error.name);
  location.href = outside + '/navigate';
  await report('fetch', fetched);
  await report('still here', location.href);
})();
