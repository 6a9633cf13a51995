// The script the shell injects into every page before the page's own scripts: window.__corvel__
// on top of the shell's one message handler with reply (see src/shell/bridge.h). It is built on its
// own, as one classic script, and the shell runs it with the two file addresses.

/** Where local files are loaded from: the encoded path follows. */
export interface BridgeAddresses {
  mediaBase: string; // audio, from the shell's loopback media server
  imageBase: string; // images, from the shell's file scheme
}

/** The shell's message handler: one JSON text {command, args} in, the reply's JSON text out. */
export interface BridgePort {
  postMessage(message: string): Promise<string>;
}

/** What the shell calls to deliver an event: the payload whole, or as a change of the one before. */
export type Dispatch = (event: string, payloadText: string, sequence: string, keptText: string, base: string) => void;

export interface PageBridge extends Required<CorvelShell> {
  __dispatch: Dispatch;
}

type Payload = Record<string, unknown>;

// A text that comes back longer is held as a flat start and a short end, and rebuilt from a part
// of that start and the new end: rebuilding it copies nothing of the start, which would cost a
// long transcript's length at every update. The end is joined to the start once it grows past an
// eighth of it.
interface HeldText {
  start: string;
  used: number;
  end: string;
}
interface RebuiltText extends HeldText {
  kept: number;
}

function rebuilt(held: HeldText, length: number, rest: string): HeldText {
  if (length <= held.used) return { start: held.start, used: length, end: rest };
  const end = held.end.slice(0, length - held.used) + rest;
  if (end.length <= Math.max(4096, held.used >> 3)) return { start: held.start, used: held.used, end };
  const whole = held.start.slice(0, held.used) + end;
  return { start: whole, used: whole.length, end: '' };
}

function textOf(text: HeldText): string {
  return text.end || text.used < text.start.length ? text.start.slice(0, text.used) + text.end : text.start;
}

// A list that comes back longer lives in a working list of the bridge's own, cut and added to in
// place; a payload's list is copied out of it only when the page first reads it. Copying it at
// every change would cost the list's length each time, as a file's word segments at each of its
// windows, though its view reads them once the file is done. A payload read only after later
// changes still gets its own list: those changes are undone on its copy, and each is kept while a
// payload from before it may still be read.
interface ListChange {
  version: number;
  length: number;
  removed: unknown[];
}
interface UnreadList {
  version: number;
  payload: WeakRef<Payload>;
  read: boolean;
}
interface ListTrack {
  work: unknown[];
  version: number;
  changes: ListChange[];
  unread: UnreadList[];
  lastRead: { version: number; list: unknown[] };
}
// A list rebuilt from the one before it, as read by the page: `length` items are the very items of `before`.
interface RebuiltList {
  list: unknown[];
  before: unknown[];
  length: number;
}

function listTrack(list: unknown[]): ListTrack {
  return { work: list.slice(), version: 0, changes: [], unread: [], lastRead: { version: 0, list } };
}

function listAt(track: ListTrack, version: number): unknown[] {
  const list = track.work.slice();
  for (let i = track.changes.length - 1; i >= 0 && track.changes[i].version > version; i--) {
    list.length = track.changes[i].length;
    for (const item of track.changes[i].removed) list.push(item);
  }
  return list;
}

function changeList(track: ListTrack, length: number, added: unknown[]): void {
  const removed = track.work.slice(length);
  track.work.length = length;
  for (const item of added) track.work.push(item);
  track.changes.push({ version: ++track.version, length, removed });
  track.unread = track.unread.filter((entry) => !entry.read && entry.payload.deref() !== undefined);
  const oldest = track.unread.length ? track.unread[0].version : track.version;
  const needed = track.changes.findIndex((change) => change.version > oldest);
  track.changes.splice(0, needed < 0 ? track.changes.length : needed);
}

function settle(payload: Payload, member: string, value: unknown): void {
  Object.defineProperty(payload, member, { value, writable: true, enumerable: true, configurable: true });
}

function readLater(payload: Payload, member: string, track: ListTrack, length: number, lists: RebuiltList[]): void {
  const version = track.version;
  const entry: UnreadList = { version, payload: new WeakRef(payload), read: false };
  track.unread.push(entry);
  Object.defineProperty(payload, member, {
    enumerable: true,
    configurable: true,
    get() {
      const list = listAt(track, version);
      entry.read = true;
      settle(payload, member, list);
      const before = track.lastRead;
      if (version === track.version && before.version === version - 1) lists.push({ list, before: before.list, length });
      if (version >= before.version) track.lastRead = { version, list };
      return list;
    },
    set(value: unknown) {
      entry.read = true;
      settle(payload, member, value);
    },
  });
}

// The last object payload of an event, as the shell numbered it: a change applies to it.
interface Delivered {
  sequence: string;
  payload: Payload;
  texts: Record<string, RebuiltText>;
  tracks: Record<string, ListTrack>;
}

export function createPageBridge(port: BridgePort, addresses: BridgeAddresses): PageBridge {
  const handlers = new Map<unknown, { event: string; handler: (payload: unknown) => void }>();
  const delivered = new Map<string, Delivered>();
  // The texts of payloads rebuilt from a change, with how much each kept of the one before: a
  // page that shows a long text can read it from where it changed, and only that far.
  const rebuiltTexts = new WeakMap<object, Record<string, RebuiltText>>();
  // And of lists: a page that walks a long list can skip the items it already walked. Only each
  // event's latest lists are known, so that no list keeps more than the one before it alive.
  const rebuiltLists = new Map<string, RebuiltList[]>();

  const invoke = (command: string, args?: Record<string, unknown>): Promise<unknown> => {
    let message: string;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
    return port.postMessage(message).then((reply) => JSON.parse(reply).ok);
  };

  const listen = async (event: string, handler: (payload: unknown) => void): Promise<() => void> => {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const name = String(event);
    const id = await invoke('plugin:event|listen', { event: name });
    handlers.set(id, { event: name, handler });
    return () => {
      if (!handlers.delete(id)) return;
      invoke('plugin:event|unlisten', { event: name, id }).catch(() => {});
    };
  };

  const unchangedItems = (list: readonly unknown[], before: readonly unknown[]): number => {
    for (const lists of rebuiltLists.values()) {
      for (const known of lists) if (known.list === list) return known.before === before ? known.length : 0;
    }
    return 0;
  };
  const unchangedLength = (payload: object, member: string): number => rebuiltTexts.get(payload)?.[member]?.kept ?? 0;
  const textFrom = (payload: object, member: string, from: number): string => {
    const text = rebuiltTexts.get(payload)?.[member];
    if (!text) return String((payload as Payload)[member]).slice(from);
    if (from >= text.used) return text.end.slice(from - text.used);
    return text.start.slice(from, text.used) + text.end;
  };

  const dispatch: Dispatch = (event, payloadText, sequence, keptText, base) => {
    const payload = JSON.parse(payloadText) as Payload;
    const texts: Record<string, RebuiltText> = {};
    const tracks: Record<string, ListTrack> = {};
    const lists: RebuiltList[] = [];
    if (keptText) {
      const held = delivered.get(event);
      if (!held || held.sequence !== base) {
        // A change of a payload this page never got: ask for the whole one.
        delivered.delete(event);
        invoke('plugin:event|deliver_again', { event }).catch(() => {});
        return;
      }
      for (const [member, length] of Object.entries(JSON.parse(keptText) as Record<string, number>)) {
        const track = held.tracks[member];
        const before = track ? null : held.payload[member];
        if (typeof before === 'string') {
          const text = held.texts[member] ?? { start: before, used: before.length, end: '' };
          texts[member] = { ...rebuilt(text, length, payload[member] as string), kept: length };
          payload[member] = textOf(texts[member]);
        } else {
          tracks[member] = track ?? listTrack(before as unknown[]);
          changeList(tracks[member], length, payload[member] as unknown[]);
          readLater(payload, member, tracks[member], length, lists);
        }
      }
    }
    if (sequence && sequence !== '0') delivered.set(event, { sequence, payload, texts, tracks });
    if (keptText) rebuiltTexts.set(payload, texts);
    rebuiltLists.set(event, lists);
    for (const entry of Array.from(handlers.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  };

  const convertFileSrc = (path: string, kind: CorvelFileKind = 'image'): string => {
    const encoded = encodeURIComponent(String(path));
    if (kind === 'audio') return addresses.mediaBase + encoded;
    if (kind === 'image') return addresses.imageBase + encoded;
    throw new TypeError('Unknown file kind: ' + String(kind));
  };

  return { invoke, listen, convertFileSrc, unchangedLength, textFrom, unchangedItems, __dispatch: dispatch };
}

/** The shell's handler as WebKit gives it to the page. */
interface WebKitWindow {
  webkit: { messageHandlers: Record<string, BridgePort> };
}

/** Defines window.__corvel__ once, frozen and not enumerable; a page that has it keeps it. */
export function installPageBridge(target: Window, addresses: BridgeAddresses): void {
  if (target.__corvel__) return;
  const port = (target as unknown as WebKitWindow).webkit.messageHandlers.corvel;
  Object.defineProperty(target, '__corvel__', {
    value: Object.freeze(createPageBridge(port, addresses)),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}
