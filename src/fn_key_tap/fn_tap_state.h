#pragma once
// The state the hotkey tap shares with the rest of the application: its callbacks, the flags it
// keeps, and whether a dictation runs (then the tap takes Escape away from other applications).
// Installed once; every field that crosses threads is atomic, the callbacks are fixed at
// installation.
#include <atomic>
#include <functional>
#include <memory>

struct _XDisplay;

namespace corvel::fn_key_tap {

class FnTapState {
 public:
  FnTapState(std::function<void(bool)> on_fn, std::function<void()> on_esc);
  ~FnTapState();
  FnTapState(const FnTapState&) = delete;
  FnTapState& operator=(const FnTapState&) = delete;

  // Called on the tap thread: with true at each use of the hotkey, then with false.
  std::function<void(bool)> on_fn;
  // Called on the tap thread when Escape is pressed during a dictation; may be empty.
  std::function<void()> on_esc;

  // The tap thread's X connection, set once the tap runs; null before and after.
  std::atomic<_XDisplay*> tap{nullptr};
  // The hotkey is held down; touched only on the tap thread.
  std::atomic<bool> fn_held{false};

  bool dictation_active() const { return dictation_active_.load(); }
  // Stores the flag and wakes the tap thread so that it grabs or releases Escape.
  void set_dictation_active(bool active);
  // Clears the flag and answers whether it was set; the tap takes each Escape once this way.
  bool take_dictation_active();

  // Readable by poll(2) on the tap thread after each change of dictation_active; drained there.
  int wake_fd() const { return wake_fd_; }
  void drain_wake();

 private:
  void wake();

  std::atomic<bool> dictation_active_{false};
  int wake_fd_ = -1;  // an eventfd owned by this state
};

// FN_TAP_STATE: the state of the first installation, kept for the life of the process; null
// before the tap was ever installed.
std::shared_ptr<FnTapState> fn_tap_state();

// FN_TAP_INSTALLED: true from the start of an installation until its tap thread ends.
bool fn_tap_installed();

// A dictation started with the hotkey or the tray runs: Escape is taken from other applications
// and cancels it. Both do nothing when the tap was never installed.
void set_dictation_active();
// The dictation ended, was confirmed, closed or cancelled: Escape passes through again.
void clear_dictation_active();

}  // namespace corvel::fn_key_tap
