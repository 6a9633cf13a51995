// A page that closes its own window once it has loaded, as a key press on it would.
window.addEventListener('load', () => window.close());
