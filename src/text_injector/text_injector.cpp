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
  return clipboard::set_text(clipboard::Selection::Clipboard, text);
}

std::shared_ptr<clipboard::Snapshot> remember_clipboard(std::chrono::milliseconds budget) {
  return clipboard::begin_snapshot(clipboard::Selection::Clipboard, budget);
}

Result<void> inject_via_clipboard(std::string_view text, std::shared_ptr<clipboard::Snapshot> previous) {
  using clipboard::Selection;
  if (text.empty()) return success();
  if (auto valid = check_text(text); !valid) return valid;
  const std::optional<FrontWindow> front = get_front_window();
  const PasteKeys keys = paste_keys_for(front ? front->name : std::nullopt);
  auto lock = clipboard::lock();
  if (!previous) previous = clipboard::begin_snapshot(Selection::Clipboard, kFormBudget);
  // A terminal that pastes PRIMARY gets the text there too, and PRIMARY comes back as the
  // clipboard does; other windows leave PRIMARY alone.
  auto previous_primary =
      pastes_primary(keys) ? clipboard::begin_snapshot(Selection::Primary, kFormBudget) : nullptr;
  const std::vector<clipboard::Form> forms = previous->settle();
  const std::vector<clipboard::Form> primary_forms =
      previous_primary ? previous_primary->settle() : std::vector<clipboard::Form>{};
  if (auto placed = clipboard::set_text(Selection::Clipboard, text); !placed) return placed;
  if (previous_primary) {
    if (auto placed = clipboard::set_text(Selection::Primary, text); !placed) return placed;
  }
  // When the keystroke cannot be made, the dictated text stays on the clipboard for a manual paste.
  if (auto pressed = press_paste_keys(keys); !pressed) return pressed;
  clipboard::pause_serving(kRestoreDelay);
  auto restored = clipboard::put_back(Selection::Clipboard, forms);
  if (previous_primary) {
    auto primary_restored = clipboard::put_back(Selection::Primary, primary_forms);
    if (restored) return primary_restored;
  }
  return restored;
}

bool macos_accessibility_check(bool) { return permissions::accessibility_trusted(); }

}  // namespace corvel::text_injector
