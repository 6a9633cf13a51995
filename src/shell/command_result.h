#pragma once
// A command's answer as the shell delivers it: a value, an error, or the JSON text of a value that
// the command wrote itself (a long answer written straight from stored rows, never built as a Json
// tree), which reaches the page as it is.
#include <string>
#include <utility>
#include <variant>

#include "support/json.h"
#include "support/result.h"

namespace corvel::shell {

class CommandResult {
 public:
  CommandResult(Json value) : answer_(std::move(value)) {}
  CommandResult(JsonText text) : answer_(std::move(text)) {}
  CommandResult(Error error) : answer_(std::move(error)) {}
  CommandResult(Result<Json> result);
  CommandResult(Result<JsonText> result);

  bool ok() const { return !std::holds_alternative<Error>(answer_); }
  const std::string& error() const { return std::get<Error>(answer_).message; }
  // One of these two holds the answer of a call that succeeded.
  const Json* value() const { return std::get_if<Json>(&answer_); }
  const JsonText* text() const { return std::get_if<JsonText>(&answer_); }

  // The answer as a value; a command's own text is read back, and text that does not read as
  // JSON is an error naming the fault.
  Result<Json> take_value() &&;

 private:
  std::variant<Json, JsonText, Error> answer_;
};

}  // namespace corvel::shell
