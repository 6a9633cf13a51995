/*
 * Forwards Desktop calls to text_injector and fn_key_tap, keeping one piece of state of its own:
 * the clipboard snapshot. remember_clipboard() stores it, and the next copy or injection takes it
 * out, so a snapshot serves at most once.
 */
#include "dictation/desktop.h"

#include <mutex>
#include <optional>
#include <utility>

#include "fn_key_tap/fn_tap_state.h"
#include "text_injector/text_injector.h"

namespace corvel::dictation {

namespace {

class X11Desktop final : public Desktop {
 public:
  bool accessibility_trusted(bool prompt) override {
    return text_injector::macos_accessibility_check(prompt);
  }
  std::optional<TargetWindow> front_window() override {
    auto front = text_injector::get_front_window();
    if (!front) return std::nullopt;
    return TargetWindow{front->window, front->name};
  }
  bool activate_window(const TargetWindow& target) override {
    return text_injector::activate_window({target.window, target.name});
  }
  void remember_clipboard() override {
    // Taken before locking, so that the mutex is held only for the move into the member.
    auto snapshot = text_injector::remember_clipboard();
    std::lock_guard lock(mutex_);
    remembered_ = std::move(snapshot);
  }
  Result<void> copy_to_clipboard(const std::string& text) override {
    // A deliberate copy drops the snapshot, so a later injection cannot be handed contents from
    // before it.
    forget_clipboard();
    return text_injector::copy_to_clipboard(text);
  }
  Result<void> inject_via_clipboard(const std::string& text) override {
    return text_injector::inject_via_clipboard(text, forget_clipboard());
  }
  void set_dictation_active(bool active) override {
    if (active) {
      fn_key_tap::set_dictation_active();
    } else {
      fn_key_tap::clear_dictation_active();
    }
  }

 private:
  // Reads and empties the member under one lock: two concurrent callers cannot both receive the
  // same snapshot, and the second gets nullopt.
  std::optional<text_injector::Remembered> forget_clipboard() {
    std::lock_guard lock(mutex_);
    return std::exchange(remembered_, std::nullopt);
  }

  std::mutex mutex_;
  std::optional<text_injector::Remembered> remembered_;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<Desktop> system_desktop() { return std::make_shared<X11Desktop>(); }

}  // namespace corvel::dictation
