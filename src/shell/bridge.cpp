#include "shell/bridge.h"

namespace corvel::shell {
namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__corvel__) return;
  const mediaBase = @MEDIA@;
  const imageBase = @IMAGE@;
  const port = window.webkit.messageHandlers.corvel;
  const handlers = new Map();

  const invoke = (command, args) => {
    let message;
    try {
      message = JSON.stringify({ command: String(command), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(error instanceof Error ? error : new Error(String(error)));
    }
    return port.postMessage(message).then((reply) => JSON.parse(reply).ok);
  };

  const listen = async (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen needs a handler function');
    const name = String(event);
    const id = await invoke('plugin:event|listen', { event: name });
    handlers.set(id, { event: name, handler });
    return () => {
      if (!handlers.delete(id)) return;
      invoke('plugin:event|unlisten', { event: name, id }).catch(() => {});
    };
  };

  // The last object payload of each event, as the shell numbered it: a change applies to it.
  const delivered = new Map();

  // A text that comes back longer is held as a flat start and a short end, and rebuilt from a
  // part of that start and the new end: rebuilding it copies nothing of the start, which would
  // cost a long transcript's length at every update. The end is joined to the start once it grows
  // past an eighth of it.
  const rebuilt = (held, length, rest) => {
    if (length <= held.used) return { start: held.start, used: length, end: rest };
    const end = held.end.slice(0, length - held.used) + rest;
    if (end.length <= Math.max(4096, held.used >> 3)) return { start: held.start, used: held.used, end };
    const whole = held.start.slice(0, held.used) + end;
    return { start: whole, used: whole.length, end: '' };
  };
  const textOf = (text) => (text.end || text.used < text.start.length ? text.start.slice(0, text.used) + text.end : text.start);

  // The texts of payloads rebuilt from a change, with how much each kept of the one before: a
  // page that shows a long text can read it from where it changed, and only that far.
  const rebuiltTexts = new WeakMap();
  // And of lists: a page that walks a long list can skip the items it already walked. Only each
  // event's latest lists are known, so that no list keeps more than the one before it alive.
  const rebuiltLists = new Map();

  // A list that comes back longer lives in a working list of the bridge's own, cut and added to in
  // place; a payload's list is copied out of it only when the page first reads it. Copying it at
  // every change would cost the list's length each time, as a file's word segments at each of its
  // windows, though its view reads them once the file is done. A payload read only after later
  // changes still gets its own list: those changes are undone on its copy, and each is kept while a
  // payload from before it may still be read.
  const listTrack = (list) => ({ work: list.slice(), version: 0, changes: [], unread: [], lastRead: { version: 0, list } });
  const listAt = (track, version) => {
    const list = track.work.slice();
    for (let i = track.changes.length - 1; i >= 0 && track.changes[i].version > version; i--) {
      list.length = track.changes[i].length;
      for (const item of track.changes[i].removed) list.push(item);
    }
    return list;
  };
  const changeList = (track, length, added) => {
    const removed = track.work.slice(length);
    track.work.length = length;
    for (const item of added) track.work.push(item);
    track.changes.push({ version: ++track.version, length, removed });
    track.unread = track.unread.filter((entry) => !entry.read && entry.payload.deref() !== undefined);
    const oldest = track.unread.length ? track.unread[0].version : track.version;
    const needed = track.changes.findIndex((change) => change.version > oldest);
    track.changes.splice(0, needed < 0 ? track.changes.length : needed);
  };
  const settle = (payload, member, value) =>
    Object.defineProperty(payload, member, { value, writable: true, enumerable: true, configurable: true });
  const readLater = (payload, member, track, length, lists) => {
    const version = track.version;
    const entry = { version, payload: new WeakRef(payload), read: false };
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
      set(value) {
        entry.read = true;
        settle(payload, member, value);
      },
    });
  };
  const unchangedItems = (list, before) => {
    for (const lists of rebuiltLists.values()) {
      for (const known of lists) if (known.list === list) return known.before === before ? known.length : 0;
    }
    return 0;
  };
  const unchangedLength = (payload, member) => rebuiltTexts.get(payload)?.[member]?.kept ?? 0;
  const textFrom = (payload, member, from) => {
    const text = rebuiltTexts.get(payload)?.[member];
    if (!text) return String(payload[member]).slice(from);
    if (from >= text.used) return text.end.slice(from - text.used);
    return text.start.slice(from, text.used) + text.end;
  };

  const dispatch = (event, payloadText, sequence, keptText, base) => {
    const payload = JSON.parse(payloadText);
    const texts = {};
    const tracks = {};
    const lists = [];
    if (keptText) {
      const held = delivered.get(event);
      if (!held || held.sequence !== base) {
        // A change of a payload this page never got: ask for the whole one.
        delivered.delete(event);
        invoke('plugin:event|deliver_again', { event }).catch(() => {});
        return;
      }
      for (const [member, length] of Object.entries(JSON.parse(keptText))) {
        const track = held.tracks[member];
        const before = track ? null : held.payload[member];
        if (typeof before === 'string') {
          const text = held.texts[member] ?? { start: before, used: before.length, end: '' };
          texts[member] = { ...rebuilt(text, length, payload[member]), kept: length };
          payload[member] = textOf(texts[member]);
        } else {
          tracks[member] = track ?? listTrack(before);
          changeList(tracks[member], length, payload[member]);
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

  const convertFileSrc = (path, kind = 'image') => {
    const encoded = encodeURIComponent(String(path));
    if (kind === 'audio') return mediaBase + encoded;
    if (kind === 'image') return imageBase + encoded;
    throw new TypeError('Unknown file kind: ' + String(kind));
  };

  Object.defineProperty(window, '__corvel__', {
    value: Object.freeze({ invoke, listen, convertFileSrc, unchangedLength, textFrom, unchangedItems, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false,
  });
})();
)JS";

void replace(std::string& text, std::string_view marker, const std::string& value) {
  text.replace(text.find(marker), marker.size(), value);
}

}  // namespace

std::string bridge_script(const BridgeAddresses& addresses) {
  std::string script(kScript);
  replace(script, "@MEDIA@", dump_json(addresses.media_base));
  replace(script, "@IMAGE@", dump_json(addresses.image_base));
  return script;
}

Result<BridgeRequest> parse_bridge_message(std::string_view text) {
  Result<Json> message = parse_json_strict(text);
  if (!message) return fail("Invalid bridge message: " + message.error());
  if (!message->is_object()) return fail("Invalid bridge message: not an object");
  const auto command = message->find("command");
  if (command == message->end() || !command->is_string() || command->get<std::string>().empty()) {
    return fail("Invalid bridge message: no command name");
  }
  Json arguments = Json::object();
  if (const auto args = message->find("args"); args != message->end() && !args->is_null()) {
    if (!args->is_object()) return fail("Invalid bridge message: args is not an object");
    arguments = *args;
  }
  return BridgeRequest{command->get<std::string>(), std::move(arguments)};
}

// Written around the value's own text: wrapping the value in an object would copy all of it.
std::string bridge_reply(const Json& value) { return bridge_reply(JsonText{dump_json(value)}); }

std::string bridge_reply(const JsonText& value) {
  // One allocation: a long record's reply is half a megabyte.
  std::string reply;
  reply.reserve(value.text.size() + 7);
  reply += "{\"ok\":";
  reply += value.text;
  reply += '}';
  return reply;
}

}  // namespace corvel::shell
