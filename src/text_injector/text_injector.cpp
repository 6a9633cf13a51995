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

std::shared_ptr<clipboard::Snapshot> remember_clipboard(std::chrono::milliseconds budget) {
  return clipboard::begin_snapshot(budget);
}

Result<void> inject_via_clipboard(std::string_view text, std::shared_ptr<clipboard::Snapshot> previous) {
  if (text.empty()) return success();
  if (auto valid = check_text(text); !valid) return valid;
  auto lock = clipboard::lock();
  if (!previous) previous = clipboard::begin_snapshot(kFormBudget);
  const std::vector<clipboard::Form> forms = previous->settle();
  if (auto placed = clipboard::set_text(text); !placed) return placed;
  // When the keystroke cannot be made, the dictated text stays on the clipboard for a manual paste.
  if (auto pressed = press_paste_keys(); !pressed) return pressed;
  clipboard::pause_serving(kRestoreDelay);
  return clipboard::put_back(forms);
}

bool macos_accessibility_check(bool) { return permissions::accessibility_trusted(); }

}  // namespace corvel::text_injector
