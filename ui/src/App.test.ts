import { afterEach, expect, it } from 'vitest';
import { mount, unmount } from 'svelte';
import App from './App.svelte';

let app: ReturnType<typeof mount> | undefined;
afterEach(() => {
  if (app) unmount(app);
  app = undefined;
  document.body.innerHTML = '';
});

it('shows the product name and the version', () => {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(App, { target });

  expect(target.querySelector('h1')?.textContent).toBe('Corvelion');
  expect(target.textContent).toContain('0.11.1');
});
