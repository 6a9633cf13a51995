#pragma once
// The arguments of one command call, already checked against the command's table row: every
// required key is present with the right JSON type, so the accessors cannot fail. An optional key
// that is absent or JSON null reads as none.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace corvel::app {

class CommandArgs {
 public:
  explicit CommandArgs(Json object) : object_(std::move(object)) {}

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> optional_number(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  // Arrays, objects and values of more than one form as JSON, for the operation's own reader
  // to turn into its type.
  const Json& json(std::string_view key) const;
  std::optional<Json> optional_json(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Json object_;
};

}  // namespace corvel::app
