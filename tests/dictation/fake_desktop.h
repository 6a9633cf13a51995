#pragma once
// The desktop as the state-machine tests see it: a front application the test sets, a clipboard
// held in memory, and a record of every activation, copy and paste. Hooks let a test act at the
// moment the manager calls in (another press arriving, Escape during the paste).
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/desktop.h"

namespace corvel::dictation::testing {

class FakeDesktop final : public Desktop {
 public:
  bool accessibility_trusted(bool prompt) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (prompt) ++prompts_;
      hook = on_trust_check;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return trusted_;
  }
  std::optional<TargetWindow> front_window() override {
    std::lock_guard lock(mutex_);
    return front_;
  }
  bool activate_window(const TargetWindow& target) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      activated_.push_back(target.name.value_or(""));
      activated_windows_.push_back(target.window);
      front_ = target;
      hook = on_activate;
    }
    if (hook) hook();
    return true;
  }
  void remember_clipboard() override {
    std::lock_guard lock(mutex_);
    ++remembered_;
  }
  Result<void> copy_to_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex_);
    copied_.push_back(text);
    clipboard_ = text;
    return success();
  }
  Result<void> inject_via_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (paste_failure_) return fail(*paste_failure_);
    pasted_.push_back(text);
    return success();
  }
  void set_dictation_active(bool active) override {
    std::lock_guard lock(mutex_);
    dictation_active_ = active;
  }

  // A window of the named application in front; each name has one window unless `window` says
  // which of several it is.
  void set_front(std::optional<std::string> name, unsigned long window = 0) {
    std::lock_guard lock(mutex_);
    if (!name) {
      front_.reset();
      return;
    }
    front_ = TargetWindow{window ? window : std::hash<std::string>{}(*name), std::move(name)};
  }
  int remembered() const {
    std::lock_guard lock(mutex_);
    return remembered_;
  }
  // Every paste from now on fails with this reason, as one the window never takes.
  void fail_pastes(std::string reason) {
    std::lock_guard lock(mutex_);
    paste_failure_ = std::move(reason);
  }
  void set_trusted(bool trusted) {
    std::lock_guard lock(mutex_);
    trusted_ = trusted;
  }
  std::vector<std::string> pasted() const {
    std::lock_guard lock(mutex_);
    return pasted_;
  }
  std::vector<std::string> copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
  }
  std::vector<std::string> activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
  }
  std::vector<unsigned long> activated_windows() const {
    std::lock_guard lock(mutex_);
    return activated_windows_;
  }
  bool dictation_active() const {
    std::lock_guard lock(mutex_);
    return dictation_active_;
  }
  int prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

  // Run outside the fake's lock, on the calling thread. Set before the manager runs.
  std::function<void()> on_trust_check;
  std::function<void()> on_activate;

 private:
  mutable std::mutex mutex_;
  bool trusted_ = true;
  std::optional<TargetWindow> front_ = TargetWindow{std::hash<std::string>{}("Editor"), "Editor"};
  std::optional<std::string> clipboard_;
  std::optional<std::string> paste_failure_;
  std::vector<std::string> pasted_, copied_, activated_;
  std::vector<unsigned long> activated_windows_;
  bool dictation_active_ = false;
  int prompts_ = 0;
  int remembered_ = 0;
};

}  // namespace corvel::dictation::testing
