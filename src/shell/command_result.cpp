/*
 * Folds a Result of either kind into the variant of value, text or error, and take_value turns
 * that back into a Result, parsing text only then.
 */
#include "shell/command_result.h"

namespace corvel::shell {

CommandResult::CommandResult(Result<Json> result)
    : answer_(result ? decltype(answer_)(std::move(*result))
                     : decltype(answer_)(std::move(result).take_error())) {}

CommandResult::CommandResult(Result<JsonText> result)
    : answer_(result ? decltype(answer_)(std::move(*result))
                     : decltype(answer_)(std::move(result).take_error())) {}

Result<Json> CommandResult::take_value() && {
  if (auto* error = std::get_if<Error>(&answer_)) return std::move(*error);
  if (auto* value = std::get_if<Json>(&answer_)) return std::move(*value);
  // Error and Json are ruled out above, so std::get cannot throw here.
  auto read = parse_json_strict(std::get<JsonText>(answer_).text);
  if (!read) return fail("The answer's text is not JSON: " + read.error());
  return read;
}

}  // namespace corvel::shell
