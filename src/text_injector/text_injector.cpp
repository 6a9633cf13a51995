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
  auto placed = clipboard::set_text(clipboard::Selection::Clipboard, text);
  if (!placed) return std::move(placed).take_error();
  return success();
}

Remembered remember_clipboard() {
  return {clipboard::begin_snapshot(clipboard::Selection::Clipboard),
          clipboard::begin_snapshot(clipboard::Selection::Primary)};
}

Result<void> inject_via_clipboard(std::string_view text, std::optional<Remembered> previous) {
  using clipboard::Selection;
  if (text.empty()) return success();
  if (auto valid = check_text(text); !valid) return valid;
  const std::optional<FrontWindow> front = get_front_window();
  const PasteKeys keys = paste_keys_for(front ? front->name : std::nullopt);
  auto lock = clipboard::lock();
  if (!previous) previous = remember_clipboard();
  // Both are read whole before the text replaces either of them.
  previous->clipboard->settle();
  previous->primary->settle();
  auto offered = clipboard::set_text(Selection::Clipboard, text);
  if (!offered) return std::move(offered).take_error();
  // A terminal that pastes PRIMARY gets the text there too, and PRIMARY comes back as the
  // clipboard does; other windows leave PRIMARY alone.
  const bool primary = pastes_primary(keys);
  if (primary) {
    offered = clipboard::set_text(Selection::Primary, text);
    if (!offered) return std::move(offered).take_error();
  }
  // When the keystroke cannot be made, the dictated text stays on the clipboard for a manual paste.
  if (auto pressed = press_paste_keys(keys); !pressed) return pressed;
  if (!(*offered)->wait_taken(kTakeWait)) return fail(std::string(kTextNotTaken));
  auto restored = clipboard::put_back(Selection::Clipboard, *previous->clipboard);
  if (primary) {
    auto primary_restored = clipboard::put_back(Selection::Primary, *previous->primary);
    if (restored) return primary_restored;
  }
  return restored;
}

bool macos_accessibility_check(bool) { return permissions::accessibility_trusted(); }

}  // namespace corvel::text_injector
