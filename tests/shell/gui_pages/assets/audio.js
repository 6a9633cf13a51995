// Plays a WAV through the media server, then seeks in it.
const shell = window.__corvel__;
const report = (name, value) => shell.invoke('report', { name, value });
const once = (element, event) => new Promise((resolve) => element.addEventListener(event, resolve, { once: true }));

(async () => {
  const path = await shell.invoke('wav_path', {});
  const audio = new Audio(shell.convertFileSrc(path, 'audio'));
  audio.addEventListener('error', () => report('audio error', String(audio.error && audio.error.message)));
  await once(audio, 'loadedmetadata');
  await audio.play();
  while (audio.currentTime <= 0.1) await once(audio, 'timeupdate');
  const played = audio.currentTime;
  audio.currentTime = 1.5;
  await once(audio, 'seeked');
  await report('audio', {
    played,
    duration: audio.duration,
    seekableEnd: audio.seekable.length ? audio.seekable.end(0) : 0,
    afterSeek: audio.currentTime,
  });
})();
