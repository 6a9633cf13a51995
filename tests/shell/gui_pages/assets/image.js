// Shows an admitted local image and tries one the application does not admit.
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
  await shell.invoke('report', { name: 'images', value: { admitted: await load(paths.admitted), refused: await load(paths.refused) } });
})();
