#include "text_injector/text_injector.h"

#include <fmt/format.h>

#include "permissions/permissions.h"
#include "text_injector/clipboard.h"
#include "text_injector/paste_keystroke.h"

namespace corvel::text_injector {

namespace {

// The clipboard carries C strings in places, so a NUL would cut the text short; it is refused
// before anything on the clipboard changes.
Result<void> check_text(std::string_view text) {
  if (auto position = text.find('\0'); position != std::string_view::npos)
    return fail(fmt::format("Invalid text: nul byte found in provided data at position: {}",
                            position));
  return success();
}

}  // namespace

Result<void> copy_to_clipboard(std::string_view text) {
  if (text.empty()) return success();
  if (auto valid = check_text(text); !valid) return valid;
  auto lock = clipboard::lock();
  return clipboard::set_text(text);
}

Result<void> inject_via_clipboard(std::string_view text) {
  if (text.empty()) return success();
  if (auto valid = check_text(text); !valid) return valid;
  auto lock = clipboard::lock();
  auto previous = clipboard::swap_in_text(text);
  if (!previous) return std::move(previous).take_error();
  // When the keystroke cannot be made, the dictated text stays on the clipboard for a manual paste.
  if (auto pressed = press_paste_keys(); !pressed) return pressed;
  clipboard::pause_serving(kRestoreDelayMs);
  return clipboard::put_back(*previous);
}

bool macos_accessibility_check(bool) { return permissions::accessibility_trusted(); }

}  // namespace corvel::text_injector
