// Shows an admitted local image and tries one the application does not admit, and one admitted
// but larger than the shell serves.
const shell = window.__corvel__;
const load = (path) =>
  new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
    image.onerror = () => resolve({ error: true });
    image.src = shell.convertFileSrc(path, 'image');
  });

(async () => {
  const paths = await shell.invoke('image_paths', {});
  const value = { admitted: await load(paths.admitted), refused: await load(paths.refused) };
  if (paths.oversized) value.oversized = await load(paths.oversized);
  await shell.invoke('report', { name: 'images', value });
})();
