#pragma once
// Which window listens to which event: a page's listen() registers here (after its grant was
// checked), and an event is delivered only to windows that listen to it. Main thread only.
//
// Each source of an event (its plain emissions, or one producer's stream of changes) has its last
// object payload held here once, and a page keeps the last payload it got: an update that carries
// a long transcript again reaches a page that holds the update before it as what changed —
// members that begin as before (a text's first characters, a list's first items) are cut to what
// follows, and the page puts the kept part back in front.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/payload_change.h"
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

// Each listening window's delivery of one emission, by window label.
using Deliveries = std::vector<std::pair<std::string, Delivery>>;

class EventListeners {
 public:
  // A new listener id, unique within the window's current page.
  std::uint64_t add(std::string_view window, std::string_view event);
  // False when the window had no such listener.
  bool remove(std::string_view window, std::string_view event, std::uint64_t id);
  bool listens(std::string_view window, std::string_view event) const;
  // A page load or a closed window ends all its listeners.
  void clear(std::string_view window);

  // A plain emission: its change from the plain payload before is found by comparing the two.
  Deliveries deliver(std::string_view event, const Json& payload);
  // A stream's update, said by its producer as the change from the stream's update before.
  Deliveries deliver_change(std::uint64_t stream, std::string_view event, const PayloadChange& change);
  // The producer is done: its payload is no longer held.
  void end_stream(std::uint64_t stream, std::string_view event);
  // The payload the window holds, whole again, for a page that lost track of it; nothing when
  // none is held.
  std::optional<Delivery> deliver_again(std::string_view window, std::string_view event);

 private:
  using Key = std::pair<std::string, std::string>;  // window, event
  using SourceKey = std::pair<std::string, std::uint64_t>;  // event, stream (0: plain emissions)
  struct Listening {
    std::set<std::uint64_t> ids;
    std::uint64_t stream = 0;    // the source of the page's copy
    std::uint64_t sequence = 0;  // and its delivery's number; 0: the page holds none
  };
  struct Source {
    HeldPayload payload;
    std::uint64_t sequence = 0;  // of its last emission
    std::optional<Json> plain;   // plain emissions only: the payload to compare the next one with
  };
  Deliveries apply(std::uint64_t stream, std::string_view event, Source& source, const PayloadChange& change);

  std::map<Key, Listening> listeners_;
  std::map<SourceKey, Source> sources_;
  std::uint64_t next_id_ = 1;
  std::uint64_t next_sequence_ = 1;
};

}  // namespace corvel::shell
