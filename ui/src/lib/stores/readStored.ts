// Reading local storage without the stores, for pages that have none (the acknowledgements page).

/** The parsed JSON under `key`, or undefined when the key is absent. Throws on unreadable JSON. */
export function readStored(key: string): unknown {
  const text = localStorage.getItem(key);
  return text === null ? undefined : JSON.parse(text);
}
