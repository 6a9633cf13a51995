/*
 * Claims the single installation, prepares the shared state and hands it to a detached thread,
 * which runs the tap to its end, logs a failure and then gives the claim back.
 */
#include "fn_key_tap/fn_key_tap.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "fn_key_tap/event_tap.h"
#include "fn_key_tap/tap_installation.h"
#include "runtime/task_boundary.h"
#include "support/log.h"

namespace corvel::fn_key_tap {

namespace {

void run_tap_thread(const std::shared_ptr<FnTapState>& state) {
  runtime::name_current_thread("fn-key-tap");
  if (auto ran = run_event_tap(state); !ran)
    log::error(log::target::kFnKeyTap, "Fn key event tap failed: {}", ran.error());
  detail::release_installation();
}

}  // namespace

Result<void> start_fn_key_tap(std::function<void(bool)> on_fn, std::function<void()> on_esc) {
  if (!detail::claim_installation()) return fail("Fn key tap already installed");
  // Comes after the claim, because it may replace callbacks that a running tap thread would be
  // reading.
  auto state = detail::adopt_state(std::move(on_fn), std::move(on_esc));
  try {
    std::thread(run_tap_thread, state).detach();
  } catch (const std::system_error& error) {
    return fail(fmt::format("Failed to spawn Fn tap thread: {}", error.what()));
  }
  return success();
}

}  // namespace corvel::fn_key_tap
