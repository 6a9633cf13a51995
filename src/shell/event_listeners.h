#pragma once
// Which window listens to which event: a page's listen() registers here (after its grant was
// checked), and an event is delivered only to windows that listen to it. Main thread only.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace corvel::shell {

class EventListeners {
 public:
  // A new listener id, unique within the window's current page.
  std::uint64_t add(std::string_view window, std::string_view event);
  // False when the window had no such listener.
  bool remove(std::string_view window, std::string_view event, std::uint64_t id);
  bool listens(std::string_view window, std::string_view event) const;
  // A page load or a closed window ends all its listeners.
  void clear(std::string_view window);

 private:
  using Key = std::pair<std::string, std::string>;  // window, event
  std::map<Key, std::set<std::uint64_t>> listeners_;
  std::uint64_t next_id_ = 1;
};

}  // namespace corvel::shell
