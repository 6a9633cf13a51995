import { writable, type Writable } from 'svelte/store';

/** A store that writes every value it takes, the first one at once, as JSON under `key`. */
export function persistedStore<T>(key: string, initial: T): Writable<T> {
  const store = writable<T>(initial);
  store.subscribe((value) => {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch (error) {
      console.error('Failed to save settings:', error);
    }
  });
  return store;
}

export { readStored } from './readStored';

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
