#pragma once
// What the dictation manager needs of the desktop: the accessibility trust, the window in front,
// the clipboard, the paste keystroke and the hotkey tap's Escape flag. The X11 implementation
// calls the text injector and the hotkey tap; tests put their own in its place.
// All methods are called on worker threads.
#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace corvel::dictation {

// A window of the desktop and the name of the application it belongs to.
struct TargetWindow {
  unsigned long window = 0;
  std::optional<std::string> name;  // none when the window does not say
  bool operator==(const TargetWindow&) const = default;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool accessibility_trusted(bool prompt) = 0;
  // The window in front, or none.
  virtual std::optional<TargetWindow> front_window() = 0;
  // True when that very window still exists and was asked to come to the front.
  virtual bool activate_window(const TargetWindow& target) = 0;
  // Begins reading what the clipboard holds, in the background, for the next paste to put back.
  virtual void remember_clipboard() = 0;
  // Replaces the clipboard with the text; a remembered clipboard is forgotten, since the copied
  // text is what must stay.
  virtual Result<void> copy_to_clipboard(const std::string& text) = 0;
  // Puts the text on the clipboard, pastes it into the front window and puts back what the
  // clipboard held (as remembered, or read now).
  virtual Result<void> inject_via_clipboard(const std::string& text) = 0;
  // While set, the hotkey tap takes Escape out of the event stream and cancels the dictation.
  virtual void set_dictation_active(bool active) = 0;
};

// The desktop of this machine: the X11 text injector and hotkey tap.
std::shared_ptr<Desktop> system_desktop();

}  // namespace corvel::dictation
