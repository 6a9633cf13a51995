/*
 * Decides for each listening window whether an emission goes out whole or as a change against what
 * its page holds. The path is deliver() or deliver_change(), then apply(), which updates the
 * source's held payload, numbers the emission and compares numbers with each listener. The numbers
 * come from one counter for all sources, so an equal number means the page holds that very
 * payload. Nothing is sent here: the caller passes the returned deliveries on to the windows.
 */
#include "shell/event_listeners.h"

namespace corvel::shell {

std::uint64_t EventListeners::add(std::string_view window, std::string_view event) {
  const std::uint64_t id = next_id_++;
  Listening& listening = listeners_[Key{std::string(window), std::string(event)}];
  listening.ids.insert(id);
  // A page that listens anew may not hold the copy: the next delivery is whole.
  listening.sequence = 0;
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

Deliveries EventListeners::deliver(std::string_view event, const Json& payload) {
  // A payload that is no object, such as a number or a string, bypasses the sources: it goes whole
  // with sequence 0, and the numbers of the copies held by pages stay as they are.
  if (!payload.is_object()) {
    Deliveries deliveries;
    const std::string text = dump_json(payload);
    for (const auto& [key, listening] : listeners_) {
      if (key.second == event) deliveries.emplace_back(key.first, Delivery::whole(text));
    }
    return deliveries;
  }
  Source& source = sources_[SourceKey{std::string(event), 0}];
  // The first plain emission has nothing to compare with, so it is compared with null.
  const PayloadChange change = PayloadChange::between(source.plain ? *source.plain : Json(), payload);
  source.plain = payload;
  return apply(0, event, source, change);
}

Deliveries EventListeners::deliver_change(std::uint64_t stream, std::string_view event,
                                          const PayloadChange& change) {
  return apply(stream, event, sources_[SourceKey{std::string(event), stream}], change);
}

Deliveries EventListeners::apply(std::uint64_t stream, std::string_view event, Source& source,
                                 const PayloadChange& change) {
  const std::uint64_t base = source.sequence;
  HeldPayload::PageChange page = source.payload.apply(change);
  source.sequence = next_sequence_++;
  // Made once, and only when some page needs it: it is the one copy of the whole transcript.
  std::optional<std::string> whole;
  Deliveries deliveries;
  for (auto& [key, listening] : listeners_) {
    if (key.second != event) continue;
    Delivery delivery;
    delivery.sequence = source.sequence;
    // Suppose the source's last emission was 7. A page at 7 gets the change with base 7; one that
    // has just called add() is at 0 and gets the whole. The test for base 0 is needed because a
    // new source and a new listener both stand at 0, which would otherwise count as a match.
    if (base != 0 && listening.sequence == base && !page.kept.empty()) {
      delivery.payload = page.payload;
      delivery.kept = page.kept;
      delivery.base = base;
    } else {
      if (!whole) whole = page.kept.empty() ? page.payload : source.payload.whole();
      delivery.payload = *whole;
    }
    listening.stream = stream;
    listening.sequence = source.sequence;
    deliveries.emplace_back(key.first, std::move(delivery));
  }
  return deliveries;
}

void EventListeners::end_stream(std::uint64_t stream, std::string_view event) {
  // Listeners keep their old number, but a source made again under this key starts at 0, so its
  // first update goes out whole.
  sources_.erase(SourceKey{std::string(event), stream});
}

std::optional<Delivery> EventListeners::deliver_again(std::string_view window, std::string_view event) {
  const auto found = listeners_.find(Key{std::string(window), std::string(event)});
  if (found == listeners_.end() || found->second.sequence == 0) return std::nullopt;
  const auto source = sources_.find(SourceKey{std::string(event), found->second.stream});
  if (source == sources_.end()) return std::nullopt;
  // The listener takes the number of the text sent now, so the next update can again be a change
  // on top of it.
  found->second.sequence = source->second.sequence;
  return Delivery::whole(source->second.payload.whole(), source->second.sequence);
}

}  // namespace corvel::shell
