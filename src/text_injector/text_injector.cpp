#include "text_injector/text_injector.h"

#include "permissions/permissions.h"

namespace corvel::text_injector {

std::optional<std::string> get_frontmost_app_name() { return std::nullopt; }

bool activate_app_by_name(std::string_view) { return false; }

Result<void> copy_to_clipboard(std::string_view) { return fail("Clipboard not available yet"); }

Result<void> inject_via_clipboard(std::string_view) { return fail("Paste not available yet"); }

bool macos_accessibility_check(bool) { return permissions::accessibility_trusted(); }

}  // namespace corvel::text_injector
