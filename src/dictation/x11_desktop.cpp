#include "dictation/desktop.h"

#include "fn_key_tap/fn_tap_state.h"
#include "text_injector/text_injector.h"

namespace corvel::dictation {

namespace {

class X11Desktop final : public Desktop {
 public:
  bool accessibility_trusted(bool prompt) override {
    return text_injector::macos_accessibility_check(prompt);
  }
  std::optional<std::string> frontmost_app_name() override {
    return text_injector::get_frontmost_app_name();
  }
  bool activate_app_by_name(const std::string& name) override {
    return text_injector::activate_app_by_name(name);
  }
  Result<void> copy_to_clipboard(const std::string& text) override {
    return text_injector::copy_to_clipboard(text);
  }
  Result<void> inject_via_clipboard(const std::string& text) override {
    return text_injector::inject_via_clipboard(text);
  }
  void set_dictation_active(bool active) override {
    if (active) {
      fn_key_tap::set_dictation_active();
    } else {
      fn_key_tap::clear_dictation_active();
    }
  }
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() { return std::make_shared<X11Desktop>(); }

}  // namespace corvel::dictation
