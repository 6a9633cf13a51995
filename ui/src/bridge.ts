// The pages' only door to the core. Everything goes through the shell's window.__corvel__,
// looked up on each call so that tests can install a fake after this module has loaded.

export type FileKind = CorvelFileKind;
export type UnlistenFn = () => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenFileDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

const OPEN_DIALOG = 'plugin:dialog|open';
const MESSAGE_DIALOG = 'plugin:dialog|message';
const START_DRAGGING = 'plugin:window|start_dragging';
const READ_CLIPBOARD_IMAGE = 'plugin:clipboard|read_image';

function shell(): CorvelShell {
  const bridge = window.__corvel__;
  if (!bridge) throw new Error('The application shell is not available');
  return bridge;
}

// The shell already rejects with Error(text); anything else is made into one so that callers can
// always read `.message` and show it as it is.
function asError(reason: unknown): Error {
  if (reason instanceof Error) return reason;
  if (typeof reason === 'string') return new Error(reason);
  return new Error(String(reason));
}

export async function invoke<T>(command: string, args: object = {}): Promise<T> {
  try {
    return (await shell().invoke(command, args as Record<string, unknown>)) as T;
  } catch (reason) {
    throw asError(reason);
  }
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  try {
    return await shell().listen(event, (payload) => handler(payload as T));
  } catch (reason) {
    throw asError(reason);
  }
}

/**
 * How many leading UTF-16 units `payload[member]` shares with that member of the same event's
 * payload before; 0 when nothing says so.
 */
export function unchangedLength(payload: object, member: string): number {
  return window.__corvel__?.unchangedLength?.(payload, member) ?? 0;
}

/** `payload[member]` from `from` on; for a long text that came as a change, without reading its start. */
export function textFrom(payload: object, member: string, from: number): string {
  const bridge = window.__corvel__;
  if (bridge?.textFrom) return bridge.textFrom(payload, member, from);
  return String((payload as Record<string, unknown>)[member]).slice(from);
}

/** How many leading items of `list` are the very items of `before`, when the shell says so; else 0. */
export function unchangedItems(list: readonly unknown[], before: readonly unknown[]): number {
  return window.__corvel__?.unchangedItems?.(list, before) ?? 0;
}

/** The clipboard's image as a data URL, read by the shell; null when it holds none. */
export function readClipboardImage(): Promise<string | null> {
  return invoke<string | null>(READ_CLIPBOARD_IMAGE);
}

export function convertFileSrc(path: string, kind: FileKind = 'audio'): string {
  return shell().convertFileSrc(path, kind);
}

/** Resolves with the chosen paths, or null when the user dismissed the dialog. */
export async function openFileDialog(options: OpenFileDialogOptions = {}): Promise<string[] | null> {
  const chosen = await invoke<string | string[] | null>(OPEN_DIALOG, options);
  if (chosen === null || chosen === undefined) return null;
  return Array.isArray(chosen) ? chosen : [chosen];
}

export async function messageDialog(message: string, options: MessageDialogOptions = {}): Promise<void> {
  await invoke<null>(MESSAGE_DIALOG, { message, ...options });
}

/** Lets the user move the calling window with the mouse button that is being held down. */
export async function startDragging(): Promise<void> {
  await invoke<null>(START_DRAGGING);
}
