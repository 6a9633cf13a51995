#pragma once
// Which window listens to which event: a page's listen() registers here (after its grant was
// checked), and an event is delivered only to windows that listen to it. Main thread only.
//
// Each window's page also keeps the last object payload of every event it listens to, so that
// an update which carries a long transcript again is sent as what changed: members that begin
// as in the payload before (a text's first characters, a list's first items) are cut to what
// follows, and the page puts the kept part back in front.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "support/json.h"

namespace corvel::shell {

// What one delivery of an event sends a page.
struct Delivery {
  std::string payload;  // JSON text; in a change, the payload with its kept parts cut off
  std::string kept;     // a change's {member: length kept, in UTF-16 units or items}; empty when whole
  std::uint64_t sequence = 0;  // 0: the page keeps no copy (the payload is no object)
  std::uint64_t base = 0;      // the delivery a change applies to

  static Delivery whole(std::string payload, std::uint64_t sequence = 0) {
    Delivery delivery;
    delivery.payload = std::move(payload);
    delivery.sequence = sequence;
    return delivery;
  }
};

class EventListeners {
 public:
  // A new listener id, unique within the window's current page.
  std::uint64_t add(std::string_view window, std::string_view event);
  // False when the window had no such listener.
  bool remove(std::string_view window, std::string_view event, std::uint64_t id);
  bool listens(std::string_view window, std::string_view event) const;
  // A page load or a closed window ends all its listeners.
  void clear(std::string_view window);

  // What to send a listening window for this payload; remembers it as the window's copy.
  Delivery deliver(std::string_view window, std::string_view event, const Json& payload);
  // The window's copy whole again, for a page that lost track of it; nothing when none is held.
  std::optional<Delivery> deliver_again(std::string_view window, std::string_view event);

 private:
  using Key = std::pair<std::string, std::string>;  // window, event
  struct Listening {
    std::set<std::uint64_t> ids;
    std::optional<Json> delivered;  // the page's copy of the last object payload
    std::uint64_t sequence = 0;     // and its delivery's number
  };
  std::map<Key, Listening> listeners_;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_sequence_ = 1;
};

}  // namespace corvel::shell
