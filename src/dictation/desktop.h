#pragma once
// What the dictation manager needs of the desktop: the accessibility trust, the front
// application, the clipboard, the paste keystroke and the hotkey tap's Escape flag. The X11
// implementation calls the text injector and the hotkey tap; tests put their own in its place.
// All methods are called on worker threads.
#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace corvel::dictation {

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual bool accessibility_trusted(bool prompt) = 0;
  // The front application's name, or none.
  virtual std::optional<std::string> frontmost_app_name() = 0;
  // True when an application of that name was found and asked to come to the front.
  virtual bool activate_app_by_name(const std::string& name) = 0;
  virtual Result<void> copy_to_clipboard(const std::string& text) = 0;
  // Puts the text on the clipboard, pastes it into the front application and puts the
  // previous clipboard text back.
  virtual Result<void> inject_via_clipboard(const std::string& text) = 0;
  // While set, the hotkey tap takes Escape out of the event stream and cancels the dictation.
  virtual void set_dictation_active(bool active) = 0;
};

// The desktop of this machine: the X11 text injector and hotkey tap.
std::shared_ptr<Desktop> system_desktop();

}  // namespace corvel::dictation
