import { expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const source = readFileSync(resolve(import.meta.dirname, '../../acknowledgements.html'), 'utf8');
const page = new DOMParser().parseFromString(source, 'text/html');
const text = (element: Element | null) => element?.textContent?.trim() ?? null;

it('has the title and heading "Acknowledgements"', () => {
  expect(page.title).toBe('Acknowledgements');
  expect([...page.querySelectorAll('h1')].map(text)).toEqual(['Acknowledgements']);
});

it('lists every section with its entries in order', () => {
  const rows = [...page.querySelectorAll('section')].flatMap((section) =>
    [...section.querySelectorAll('.entry')].map((entry) => [
      text(section.querySelector('h2')),
      text(entry.querySelector('.entry-name')),
      text(entry.querySelector('.entry-description')),
      text(entry.querySelector('.licence')),
    ]),
  );

  expect(rows).toEqual([
    ['Speech Recognition', 'Whisper', 'OpenAI — Speech-to-text model', 'MIT'],
    ['Speech Recognition', 'Qwen3-ASR', 'Alibaba Qwen — Multilingual ASR', 'Apache 2.0'],
    ['Speaker Identification', 'pyannote-segmentation-3.0', 'pyannote.audio — Speaker segmentation', 'MIT'],
    ['Speaker Identification', '3D-Speaker CAM++', 'Alibaba DAMO — Speaker embedding', 'Apache 2.0'],
    ['Inference', 'MLX', 'Apple — Machine learning framework', 'MIT'],
    ['Inference', 'sherpa-onnx', 'k2-fsa — ONNX speech toolkit', 'Apache 2.0'],
    ['Application Framework', 'WebKitGTK', 'The WebKitGTK Team — App framework', 'LGPL-2.1'],
    ['Application Framework', 'Svelte', 'Svelte contributors — UI framework', 'MIT'],
  ]);
});

it('ends with the notice of rights in a footer', () => {
  expect(text(page.querySelector('main > footer:last-child'))).toBe('© 2026 quillhorn. All rights reserved.');
});

it("follows the main window's theme, also when it changes, and closes on Escape and Ctrl+W", async () => {
  localStorage.setItem('corvel-voice-theme', JSON.stringify('light'));
  const close = vi.spyOn(window, 'close').mockImplementation(() => {});
  await import('./main');
  expect(document.documentElement.getAttribute('data-theme')).toBe('light');
  localStorage.setItem('corvel-voice-theme', JSON.stringify('dark'));
  window.dispatchEvent(new StorageEvent('storage', { key: 'corvel-voice-theme' }));
  expect(document.documentElement.getAttribute('data-theme')).toBe('dark');

  const press = (init: KeyboardEventInit) => window.dispatchEvent(new KeyboardEvent('keydown', { cancelable: true, ...init }));
  press({ key: 'w' });
  press({ key: 'c', ctrlKey: true });
  expect(close).not.toHaveBeenCalled();
  press({ key: 'Escape' });
  press({ key: 'w', ctrlKey: true });
  expect(close).toHaveBeenCalledTimes(2);
  close.mockRestore();
});
