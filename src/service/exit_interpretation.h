#pragma once
// What a server exit means: a line for logs and reports, and a short message the user can act on.
#include <optional>
#include <string>
#include <string_view>

namespace corvel::service {

struct ExitInterpretation {
  std::optional<int> exit_code;  // present only when the process exited by itself
  std::optional<int> signal;     // present only when a signal ended it
  std::string description;

  bool operator==(const ExitInterpretation&) const = default;
};

// `raw_status` is the wait status: low seven bits the signal (0: exited, 127: stopped), bits 8-15
// the exit code; the core-dump bit is not looked at.
ExitInterpretation interpret_exit_status(int raw_status);

// `output_tail` is the server's last three output lines joined by line feeds; only it is searched.
std::string build_exit_user_message(std::optional<int> exit_code, int raw_status,
                                    std::string_view output_tail);

}  // namespace corvel::service
