/*
 * Reads typed command arguments out of one JSON object, with every getter going through find().
 * The plain getters need a key known to be present and not null; the optional ones accept its
 * absence.
 */
#include "app/command_args.h"

namespace corvel::app {

// An explicit null counts as absent: for {"speaker": null}, optional_string("speaker") gives
// nullopt. The pointer refers into object_.
const Json* CommandArgs::find(std::string_view key) const {
  auto found = object_.find(key);
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

// Dereferences find() unchecked, as the other plain getters do, so presence must be established
// before the call.
std::string CommandArgs::string(std::string_view key) const {
  return find(key)->get<std::string>();
}

std::optional<std::string> CommandArgs::optional_string(std::string_view key) const {
  const Json* value = find(key);
  return value ? std::optional(value->get<std::string>()) : std::nullopt;
}

std::int64_t CommandArgs::integer(std::string_view key) const {
  return find(key)->get<std::int64_t>();
}

std::optional<std::int64_t> CommandArgs::optional_integer(std::string_view key) const {
  const Json* value = find(key);
  return value ? std::optional(value->get<std::int64_t>()) : std::nullopt;
}

double CommandArgs::number(std::string_view key) const { return find(key)->get<double>(); }

std::optional<double> CommandArgs::optional_number(std::string_view key) const {
  const Json* value = find(key);
  return value ? std::optional(value->get<double>()) : std::nullopt;
}

bool CommandArgs::boolean(std::string_view key) const { return find(key)->get<bool>(); }

// Tests the pointer, not the value, so a stored false comes back as an optional holding false.
std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
  const Json* value = find(key);
  return value ? std::optional(value->get<bool>()) : std::nullopt;
}

// Returns a reference into object_, unlike optional_json(), which copies the value.
const Json& CommandArgs::json(std::string_view key) const { return *find(key); }

std::optional<Json> CommandArgs::optional_json(std::string_view key) const {
  const Json* value = find(key);
  return value ? std::optional(*value) : std::nullopt;
}

}  // namespace corvel::app
