/*
 * Describes how a JSON object changed and applies that to a held copy. Comparing two objects
 * yields, per member, how much of the old beginning is kept and what follows it. Applying a change
 * updates the held members and produces two texts for the page: the new parts, and the kept
 * lengths they are to be joined to. Kept text is counted in UTF-8 bytes on this side and in UTF-16
 * units for the page. The full object can be written out from the held members at any time.
 */
#include "shell/payload_change.h"

#include <algorithm>

namespace corvel::shell {
namespace {

// Bytes both texts begin with, ending on a whole character.
std::size_t common_text(const std::string& before, const std::string& after) {
  const auto ends = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
  // The mismatch can fall inside a character. "é" (C3 A9) and "è" (C3 A8) share one byte, but the
  // next one is a continuation byte, so the length steps back to 0.
  auto length = static_cast<std::size_t>(ends.second - after.begin());
  while (length > 0 && length < after.size() && (static_cast<unsigned char>(after[length]) & 0xC0) == 0x80) --length;
  return length;
}

// The length of UTF-8 text as the page counts it: a character past U+FFFF is two units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    // Continuation bytes add nothing and a lead byte from 0xF0 up adds two: "a😀" is five bytes and
    // three units.
    if ((value & 0xC0) != 0x80) units += value >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::vector<std::string> item_texts(Json::const_iterator first, Json::const_iterator last) {
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(std::distance(first, last)));
  for (; first != last; ++first) items.push_back(dump_json(*first));
  return items;
}

void append_kept(std::string& kept, const std::string& name, std::size_t length) {
  // Opens the object with the first entry. apply adds the closing brace, and only if something was
  // kept, so an empty string means nothing was.
  kept += kept.empty() ? '{' : ',';
  append_json_string(kept, name);
  kept += ':';
  append_json_integer(kept, static_cast<std::int64_t>(length));
}

}  // namespace

PayloadChange& PayloadChange::text(std::string name, std::size_t kept_bytes, std::string rest) {
  members_.push_back({std::move(name), Kind::Text, kept_bytes, std::move(rest), {}});
  return *this;
}

PayloadChange& PayloadChange::list(std::string name, std::size_t kept_items, std::vector<std::string> items) {
  members_.push_back({std::move(name), Kind::List, kept_items, {}, std::move(items)});
  return *this;
}

PayloadChange& PayloadChange::value(std::string name, const Json& value) {
  // The text field holds finished JSON here, while for Kind::Text it holds the raw characters,
  // which are escaped when written.
  members_.push_back({std::move(name), Kind::Value, 0, dump_json(value), {}});
  return *this;
}

// The result lists every member of after, in its order, even unchanged ones; a member found only
// in before is left out, and apply then drops it.
PayloadChange PayloadChange::between(const Json& before, const Json& after) {
  PayloadChange change;
  for (const auto& [name, value] : after.items()) {
    const bool had = before.is_object() && before.contains(name);
    // The const operator[] must not be used with an absent name. Without an old member the
    // reference is bound to before as a filler, and had keeps it from being read.
    const Json& old = had ? before[name] : before;
    if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      const std::size_t shared = had && old.is_string() ? common_text(old.get_ref<const std::string&>(), text) : 0;
      change.text(name, shared, text.substr(shared));
    } else if (value.is_array()) {
      std::size_t shared = 0;
      if (had && old.is_array()) {
        // Only an equal beginning is kept: from [1,2,3] to [1,5,3] one item stays, and "5" and "3"
        // are sent.
        const std::size_t limit = std::min(old.size(), value.size());
        while (shared < limit && old[shared] == value[shared]) ++shared;
      }
      change.list(name, shared, item_texts(value.begin() + static_cast<std::ptrdiff_t>(shared), value.end()));
    } else {
      change.value(name, value);
    }
  }
  return change;
}

HeldPayload::Member* HeldPayload::find(const std::string& name) {
  const auto found = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.name == name; });
  return found == members_.end() ? nullptr : &*found;
}

HeldPayload::PageChange HeldPayload::apply(const PayloadChange& change) {
  PageChange page;
  page.payload = "{";
  std::vector<Member> next;
  next.reserve(change.members().size());
  for (const PayloadChange::Member& member : change.members()) {
    // Taken over, not copied: the long part of a transcript stays where it is.
    Member held;
    // If the kind changed, held stays blank, so nothing is kept and the member is built from the
    // new part alone.
    if (Member* old = find(member.name); old && old->kind == member.kind) held = std::move(*old);
    held.name = member.name;
    held.kind = member.kind;
    if (next.size() > 0) page.payload += ',';
    append_json_string(page.payload, member.name);
    page.payload += ':';
    switch (member.kind) {
      case PayloadChange::Kind::Text: {
        const std::size_t keep = std::min(member.kept, held.text.size());
        // Counts just the part being cut off, which spares a scan of the long kept part. With
        // "abc😀" held as 5 units and 3 bytes kept, the tail is 2 units and 3 remain. This relies
        // on the cut falling between characters.
        const std::size_t kept_units = keep == 0 ? 0 : held.units - utf16_units(std::string_view(held.text).substr(keep));
        held.text.resize(keep);
        held.text += member.text;
        held.units = kept_units + utf16_units(member.text);
        append_json_string(page.payload, member.text);
        if (keep > 0) append_kept(page.kept, member.name, kept_units);
        break;
      }
      case PayloadChange::Kind::List: {
        const std::size_t keep = std::min(member.kept, held.item_ends.size());
        // The items are held as one comma-joined text with the end offset of each. "1,22" has ends
        // 1 and 4; keeping one item cuts at 1, which removes the comma too.
        held.text.resize(keep == 0 ? 0 : held.item_ends[keep - 1]);
        held.item_ends.resize(keep);
        page.payload += '[';
        for (std::size_t i = 0; i < member.items.size(); ++i) {
          // The held text needs a comma after kept items as well, whereas the page's array starts
          // with the first new item.
          if (!held.text.empty()) held.text += ',';
          held.text += member.items[i];
          held.item_ends.push_back(held.text.size());
          if (i > 0) page.payload += ',';
          page.payload += member.items[i];
        }
        page.payload += ']';
        if (keep > 0) append_kept(page.kept, member.name, keep);
        break;
      }
      case PayloadChange::Kind::Value:
        held.text = member.text;
        page.payload += member.text;
        break;
    }
    next.push_back(std::move(held));
  }
  page.payload += '}';
  if (!page.kept.empty()) page.kept += '}';
  // Members the change did not name go away with the old list, and pointers from find end here.
  members_ = std::move(next);
  return page;
}

std::string HeldPayload::whole() const {
  std::string payload = "{";
  for (const Member& member : members_) {
    if (payload.size() > 1) payload += ',';
    append_json_string(payload, member.name);
    payload += ':';
    // Text is held raw and escaped now; list items and plain values are already JSON and are
    // copied as they are, the list lacking only its brackets.
    switch (member.kind) {
      case PayloadChange::Kind::Text:
        append_json_string(payload, member.text);
        break;
      case PayloadChange::Kind::List:
        payload += '[';
        payload += member.text;
        payload += ']';
        break;
      case PayloadChange::Kind::Value:
        payload += member.text;
        break;
    }
  }
  payload += '}';
  return payload;
}

}  // namespace corvel::shell
