#pragma once
// Which addresses the shell hands to the desktop's handler: https only, so a page or a component
// can never start a local program through a file:, custom-scheme or other address.
#include <string_view>

#include "support/result.h"

namespace corvel::shell {

// Success for an https address with a host and no blanks or control characters.
Result<void> check_openable_url(std::string_view url);

}  // namespace corvel::shell
