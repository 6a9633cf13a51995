#include "permissions/permissions.h"
#include "x11/input_capability.h"

namespace corvel::permissions {

std::optional<std::string> accessibility_missing_reason() {
  auto usable = x11::check_dictation_input();
  if (usable) return std::nullopt;
  return usable.error();
}

bool accessibility_trusted() { return !accessibility_missing_reason(); }

}  // namespace corvel::permissions
