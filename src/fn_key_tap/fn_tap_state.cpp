#include "fn_key_tap/fn_tap_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "fn_key_tap/tap_installation.h"

namespace corvel::fn_key_tap {

FnTapState::FnTapState(std::function<void(bool)> on_fn_, std::function<void()> on_esc_)
    : on_fn(std::move(on_fn_)),
      on_esc(std::move(on_esc_)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FnTapState::~FnTapState() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void FnTapState::set_dictation_active(bool active) {
  dictation_active_.store(active);
  wake();
}

bool FnTapState::take_dictation_active() {
  bool was = dictation_active_.exchange(false);
  if (was) wake();
  return was;
}

void FnTapState::wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t one = 1;
  // A full counter still wakes the reader, so a failed write loses nothing.
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void FnTapState::drain_wake() {
  if (wake_fd_ < 0) return;
  std::uint64_t count = 0;
  [[maybe_unused]] auto got = ::read(wake_fd_, &count, sizeof count);
}

namespace {

std::mutex state_mutex;
std::shared_ptr<FnTapState> installed_state;  // guarded by state_mutex; set once
std::atomic<bool> installed{false};

}  // namespace

std::shared_ptr<FnTapState> fn_tap_state() {
  std::lock_guard lock(state_mutex);
  return installed_state;
}

bool fn_tap_installed() { return installed.load(); }

void set_dictation_active() {
  if (auto state = fn_tap_state()) state->set_dictation_active(true);
}

void clear_dictation_active() {
  if (auto state = fn_tap_state()) state->set_dictation_active(false);
}

namespace detail {

bool claim_installation() { return !installed.exchange(true); }

void release_installation() { installed.store(false); }

std::shared_ptr<FnTapState> adopt_state(std::function<void(bool)> on_fn,
                                        std::function<void()> on_esc) {
  std::lock_guard lock(state_mutex);
  if (!installed_state) {
    installed_state = std::make_shared<FnTapState>(std::move(on_fn), std::move(on_esc));
    return installed_state;
  }
  // A later installation after a failed one runs with the state the rest of the application
  // already reaches; no tap thread reads it meanwhile, so its callbacks may be replaced.
  installed_state->on_fn = std::move(on_fn);
  installed_state->on_esc = std::move(on_esc);
  installed_state->fn_held.store(false);
  installed_state->set_dictation_active(false);
  return installed_state;
}

}  // namespace detail

}  // namespace corvel::fn_key_tap
