#include "fn_key_tap/event_tap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>

#include <cerrno>

#include <fmt/format.h>

#include "support/log.h"
#include "x11/input_capability.h"
#include "x11/x11_connection.h"

namespace corvel::fn_key_tap {

namespace {

constexpr KeySym kHotkey = XK_Control_R;
constexpr unsigned int kAllModifiers = ShiftMask | LockMask | ControlMask | Mod1Mask | Mod2Mask |
                                       Mod3Mask | Mod4Mask | Mod5Mask;

class EventTap {
 public:
  EventTap(x11::DisplayPtr display, int xi_opcode, std::shared_ptr<FnTapState> state)
      : display_(std::move(display)),
        root_(DefaultRootWindow(display_.get())),
        xi_opcode_(xi_opcode),
        state_(std::move(state)) {}

  Result<void> listen() {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    x11::ErrorTrap trap(display_.get());
    XISelectEvents(display_.get(), root_, &mask, 1);
    if (int error = trap.sync())
      return fail(fmt::format("Failed to listen to XInput 2 raw key events (X error {})", error));
    return success();
  }

  // Runs until the connection to the X server ends.
  void run() {
    state_->tap.store(display_.get());
    log::info(log::target::kFnKeyTap, "Fn key event tap installed and running");
    sync_escape_grab();
    while (wait_for_work()) {
      state_->drain_wake();
      sync_escape_grab();
      // The grab follows the flag before each event is handled, so an event read after the flag
      // changed never meets the old grab.
      while (XPending(display_.get())) {
        sync_escape_grab();
        handle_next_event();
      }
    }
    state_->tap.store(nullptr);
  }

 private:
  bool wait_for_work() {
    XFlush(display_.get());
    if (XPending(display_.get())) return true;
    pollfd fds[2] = {{ConnectionNumber(display_.get()), POLLIN, 0}, {state_->wake_fd(), POLLIN, 0}};
    while (poll(fds, 2, -1) < 0)
      if (errno != EINTR) return false;
    return !(fds[0].revents & (POLLHUP | POLLERR | POLLNVAL));
  }

  void handle_next_event() {
    XEvent event;
    XNextEvent(display_.get(), &event);
    try {
      dispatch(event);
    } catch (...) {
      log::error(log::target::kFnKeyTap, "Panic in Fn key tap callback, passing event through");
    }
  }

  void dispatch(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      regrab_escape();
      return;
    }
    if (event.type == KeyPress) return on_grabbed_key(event.xkey.keycode);
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(display_.get(), &event.xcookie)) return;
    auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress: on_key_press(static_cast<KeyCode>(raw->detail)); break;
      case XI_RawKeyRelease: on_key_release(static_cast<KeyCode>(raw->detail)); break;
      case XI_RawButtonPress: used_with_other_input_ = true; break;
      default: break;
    }
    XFreeEventData(display_.get(), &event.xcookie);
  }

  KeySym keysym_of(KeyCode code) { return XkbKeycodeToKeysym(display_.get(), code, 0, 0); }

  // The hotkey counts only when nothing else was pressed while it was held, so that Right
  // Control used as a modifier (Control+C) never toggles a dictation.
  void on_key_press(KeyCode code) {
    KeySym keysym = keysym_of(code);
    if (keysym == kHotkey) {
      if (!state_->fn_held.exchange(true)) used_with_other_input_ = false;
      return;
    }
    used_with_other_input_ = true;
    if (keysym == XK_Escape)
      log::debug(log::target::kFnKeyTap, "[fn_key_tap] ESC pressed, dictation_active={}",
                 state_->dictation_active());
  }

  void on_key_release(KeyCode code) {
    if (keysym_of(code) != kHotkey || !state_->fn_held.exchange(false)) return;
    if (used_with_other_input_) return;
    state_->on_fn(true);
    state_->on_fn(false);
  }

  // Escape arrives as a core event only through our grab, that is during a dictation.
  void on_grabbed_key(unsigned int code) {
    if (keysym_of(static_cast<KeyCode>(code)) != XK_Escape) return;
    if (state_->take_dictation_active() && state_->on_esc) state_->on_esc();
    sync_escape_grab();
  }

  void sync_escape_grab() {
    bool wanted = state_->dictation_active();
    if (wanted == escape_wanted_) return;
    escape_wanted_ = wanted;  // a refused grab is not retried until the flag changes again
    if (grabbed_escape_) release_escape();
    if (wanted) grab_escape();
  }

  void regrab_escape() {
    if (!grabbed_escape_) return;
    release_escape();
    grab_escape();
  }

  // Window managers hold some Escape combinations (Alt+Escape), which makes one grab of every
  // combination fail; so each combination is grabbed alone and those held elsewhere stay theirs.
  void grab_escape() {
    KeyCode code = XKeysymToKeycode(display_.get(), XK_Escape);
    if (!code) return;
    {
      x11::ErrorTrap trap(display_.get());
      XGrabKey(display_.get(), code, 0, root_, False, GrabModeAsync, GrabModeAsync);
      if (int error = trap.sync()) {
        log::warn(log::target::kFnKeyTap,
                  "Failed to grab Escape (X error {}): Escape will not cancel the dictation",
                  error);
        return;
      }
    }
    x11::ErrorTrap held_elsewhere(display_.get());
    for (unsigned int modifiers = 1; modifiers <= kAllModifiers; ++modifiers)
      XGrabKey(display_.get(), code, modifiers, root_, False, GrabModeAsync, GrabModeAsync);
    held_elsewhere.sync();
    grabbed_escape_ = code;
  }

  void release_escape() {
    x11::ErrorTrap trap(display_.get());
    XUngrabKey(display_.get(), grabbed_escape_, AnyModifier, root_);
    trap.sync();
    grabbed_escape_ = 0;
  }

  x11::DisplayPtr display_;
  Window root_;
  int xi_opcode_;
  std::shared_ptr<FnTapState> state_;
  bool used_with_other_input_ = false;  // since the hotkey went down
  bool escape_wanted_ = false;          // the flag as the grab last followed it
  KeyCode grabbed_escape_ = 0;          // the keycode grabbed on the root window, 0 when none
};

}  // namespace

Result<void> run_event_tap(const std::shared_ptr<FnTapState>& state) {
  auto display = x11::open_display();
  if (!display) return fail(x11::cannot_open_display_reason());
  auto opcode = x11::xinput2_opcode(display.get());
  if (!opcode) return std::move(opcode).take_error();
  EventTap tap(std::move(display), *opcode, state);
  if (auto listening = tap.listen(); !listening) return listening;
  tap.run();
  log::info(log::target::kFnKeyTap, "Fn key event tap stopped");
  return success();
}

}  // namespace corvel::fn_key_tap
