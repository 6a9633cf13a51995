#include "shell/event_listeners.h"

#include <algorithm>

namespace corvel::shell {
namespace {

// Bytes both texts begin with, ending on a whole character.
std::size_t common_text(const std::string& before, const std::string& after) {
  const auto ends = std::mismatch(before.begin(), before.end(), after.begin(), after.end());
  auto length = static_cast<std::size_t>(ends.second - after.begin());
  while (length > 0 && length < after.size() && (static_cast<unsigned char>(after[length]) & 0xC0) == 0x80) --length;
  return length;
}

// The length of UTF-8 text as the page counts it: a character past U+FFFF is two units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char byte : text) {
    const auto value = static_cast<unsigned char>(byte);
    if ((value & 0xC0) != 0x80) units += value >= 0xF0 ? 2 : 1;
  }
  return units;
}

// `after` with each text or list member cut to what follows the part it shares with `before`;
// `kept` names the members cut and how much of each the page keeps.
Json change_from(const Json& before, const Json& after, Json& kept) {
  Json change = Json::object();
  for (const auto& [name, value] : after.items()) {
    const auto old = before.find(name);
    if (old != before.end() && value.is_string() && old->is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      const std::size_t shared = common_text(old->get_ref<const std::string&>(), text);
      if (shared > 0) {
        kept[name] = utf16_units(std::string_view(text).substr(0, shared));
        change[name] = text.substr(shared);
        continue;
      }
    } else if (old != before.end() && value.is_array() && old->is_array()) {
      const std::size_t limit = std::min(old->size(), value.size());
      std::size_t shared = 0;
      while (shared < limit && (*old)[shared] == value[shared]) ++shared;
      if (shared > 0) {
        kept[name] = shared;
        change[name] = Json(value.begin() + static_cast<std::ptrdiff_t>(shared), value.end());
        continue;
      }
    }
    change[name] = value;
  }
  return change;
}

}  // namespace

std::uint64_t EventListeners::add(std::string_view window, std::string_view event) {
  const std::uint64_t id = next_id_++;
  Listening& listening = listeners_[Key{std::string(window), std::string(event)}];
  listening.ids.insert(id);
  // A page that listens anew may not hold the copy: the next delivery is whole.
  listening.delivered.reset();
  return id;
}

bool EventListeners::remove(std::string_view window, std::string_view event, std::uint64_t id) {
  const auto found = listeners_.find(Key{std::string(window), std::string(event)});
  if (found == listeners_.end() || found->second.ids.erase(id) == 0) return false;
  if (found->second.ids.empty()) listeners_.erase(found);
  return true;
}

bool EventListeners::listens(std::string_view window, std::string_view event) const {
  return listeners_.contains(Key{std::string(window), std::string(event)});
}

void EventListeners::clear(std::string_view window) {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    it = it->first.first == window ? listeners_.erase(it) : std::next(it);
  }
}

Delivery EventListeners::deliver(std::string_view window, std::string_view event, const Json& payload) {
  const auto found = listeners_.find(Key{std::string(window), std::string(event)});
  if (found == listeners_.end() || !payload.is_object()) return Delivery::whole(dump_json(payload));
  Listening& listening = found->second;
  Delivery delivery;
  delivery.sequence = next_sequence_++;
  if (listening.delivered) {
    Json kept = Json::object();
    const Json change = change_from(*listening.delivered, payload, kept);
    if (!kept.empty()) {
      delivery.payload = dump_json(change);
      delivery.kept = dump_json(kept);
      delivery.base = listening.sequence;
    }
  }
  if (delivery.kept.empty()) delivery.payload = dump_json(payload);
  listening.delivered = payload;
  listening.sequence = delivery.sequence;
  return delivery;
}

std::optional<Delivery> EventListeners::deliver_again(std::string_view window, std::string_view event) {
  const auto found = listeners_.find(Key{std::string(window), std::string(event)});
  if (found == listeners_.end() || !found->second.delivered) return std::nullopt;
  Listening& listening = found->second;
  listening.sequence = next_sequence_++;
  return Delivery::whole(dump_json(*listening.delivered), listening.sequence);
}

}  // namespace corvel::shell
