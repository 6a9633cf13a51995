#include "fn_key_tap/fn_key_tap.h"

#include "fn_key_tap/tap_installation.h"

namespace corvel::fn_key_tap {

Result<void> start_fn_key_tap(std::function<void(bool)> on_fn, std::function<void()> on_esc) {
  if (!detail::claim_installation()) return fail("Fn key tap already installed");
  detail::adopt_state(std::move(on_fn), std::move(on_esc));
  detail::release_installation();
  return fail("The Fn key tap is not available in this build");
}

}  // namespace corvel::fn_key_tap
