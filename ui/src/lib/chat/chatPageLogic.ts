import { errorText } from '../errors';
import type { CatalogModel } from '../stores/models';

export const SELECTED_MODEL_KEY = 'chat-selected-llm';
export const SCROLLED_UP_PX = 30;

export function loadSelectedModel(): string | null {
  try {
    return localStorage.getItem(SELECTED_MODEL_KEY);
  } catch {
    return null;
  }
}

export function storeSelectedModel(id: string): void {
  try {
    localStorage.setItem(SELECTED_MODEL_KEY, id);
  } catch (error) {
    console.error('Failed to save settings:', error);
  }
}

export function chatModels(models: CatalogModel[]): CatalogModel[] {
  return models.filter((m) => m.category === 'llm' && m.downloaded);
}

/** A choice that names no downloaded chat model falls back to the first one. */
export function correctedSelection(selected: string | null, models: CatalogModel[]): string | null {
  if (models.length === 0) return selected;
  if (selected === null || !models.some((m) => m.id === selected)) return models[0].id;
  return selected;
}

/** "Queued: …" shows the first 50 characters. */
export function queuedPreview(text: string): string {
  return text.length > 50 ? `${text.slice(0, 50)}...` : text;
}

export function isScrolledUp(element: { scrollHeight: number; scrollTop: number; clientHeight: number }): boolean {
  return element.scrollHeight - element.scrollTop - element.clientHeight >= SCROLLED_UP_PX;
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

/** The image files among a paste's items. */
export function imageFiles(items: Iterable<DataTransferItem> | undefined): File[] {
  return [...(items ?? [])]
    .filter((item) => item.type.startsWith('image/'))
    .map((item) => item.getAsFile())
    .filter((file): file is File => file !== null);
}

/**
 * The images a paste brings, as data URLs: its own image files, or, when it carries none (the web
 * view may hand the page none), the clipboard's image as the shell reads it. A file that cannot be
 * read is logged and skipped; a clipboard image the shell refuses comes back as its reason.
 */
export async function pastedImages(
  files: File[],
  readClipboard: () => Promise<string | null>,
): Promise<{ images: string[]; error: string | null }> {
  if (files.length === 0) {
    try {
      const image = await readClipboard();
      return { images: image === null ? [] : [image], error: null };
    } catch (error) {
      console.error('[Chat] Failed to read the clipboard image:', error);
      return { images: [], error: errorText(error) };
    }
  }
  const images: string[] = [];
  for (const file of files) {
    try {
      images.push(await readAsDataUrl(file));
    } catch (error) {
      console.error('[Chat] Failed to read pasted image:', error);
    }
  }
  return { images, error: null };
}
