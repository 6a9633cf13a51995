#pragma once
// An object payload told as what changed since the one before it, for events that carry a long
// transcript again and again. A producer that knows what it changed says so (EventStream), and
// neither it nor the main thread walks or copies the part that stayed; the shell holds one copy of
// each source's payload, in serialised pieces, whatever the number of windows.
#include <cstddef>
#include <string>
#include <vector>

#include "support/json.h"

namespace corvel::shell {

class PayloadChange {
 public:
  enum class Kind { Value, Text, List };
  struct Member {
    std::string name;
    Kind kind = Kind::Value;
    std::size_t kept = 0;            // Text: bytes of the text before; List: its items
    std::string text;                // Text: what follows the kept bytes; Value: the JSON text
    std::vector<std::string> items;  // List: the JSON text of each item after the kept ones
  };

  // Members in the payload's order; a member the payload before had and this one lacks is gone.
  // A text keeps its first `kept_bytes` (a whole number of characters) and gains `rest`.
  PayloadChange& text(std::string name, std::size_t kept_bytes, std::string rest);
  // A list keeps its first `kept_items` and gains `items`, each an item's JSON text.
  PayloadChange& list(std::string name, std::size_t kept_items, std::vector<std::string> items);
  // Any other member, given whole (null included).
  PayloadChange& value(std::string name, const Json& value);

  const std::vector<Member>& members() const { return members_; }

  // What turns `before` into `after` for members whose start stayed (texts by bytes, lists by
  // items compared whole); `before` null for the first payload.
  static PayloadChange between(const Json& before, const Json& after);

 private:
  std::vector<Member> members_;
};

// One source's last payload as the shell holds it. Main thread only.
class HeldPayload {
 public:
  // A change as a page takes it: the payload with each kept part cut off, and `kept`, the JSON
  // text {member: length kept, in UTF-16 units or items}, empty when nothing is kept.
  struct PageChange {
    std::string payload;
    std::string kept;
  };

  // Applies `change`, whose kept parts are of this payload, and returns it in the page's form.
  PageChange apply(const PayloadChange& change);
  // The whole payload as JSON text.
  std::string whole() const;

 private:
  struct Member {
    std::string name;
    PayloadChange::Kind kind = PayloadChange::Kind::Value;
    std::string text;                     // Text: the text itself; Value: its JSON; List: the items' JSON, comma-separated
    std::size_t units = 0;                // Text: its length in UTF-16 units
    std::vector<std::size_t> item_ends;  // List: where each item's JSON ends in `text`
  };
  Member* find(const std::string& name);

  std::vector<Member> members_;
};

}  // namespace corvel::shell
