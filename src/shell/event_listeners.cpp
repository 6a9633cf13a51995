#include "shell/event_listeners.h"

namespace corvel::shell {

std::uint64_t EventListeners::add(std::string_view window, std::string_view event) {
  const std::uint64_t id = next_id_++;
  listeners_[{std::string(window), std::string(event)}].insert(id);
  return id;
}

bool EventListeners::remove(std::string_view window, std::string_view event, std::uint64_t id) {
  const auto found = listeners_.find({std::string(window), std::string(event)});
  if (found == listeners_.end() || found->second.erase(id) == 0) return false;
  if (found->second.empty()) listeners_.erase(found);
  return true;
}

bool EventListeners::listens(std::string_view window, std::string_view event) const {
  return listeners_.contains({std::string(window), std::string(event)});
}

void EventListeners::clear(std::string_view window) {
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    it = it->first.first == window ? listeners_.erase(it) : std::next(it);
  }
}

}  // namespace corvel::shell
