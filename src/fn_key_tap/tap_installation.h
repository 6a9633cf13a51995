#pragma once
// The installation bookkeeping behind fn_tap_state.h, for the tap itself.
#include <functional>
#include <memory>

#include "fn_key_tap/fn_tap_state.h"

namespace corvel::fn_key_tap::detail {

// Sets FN_TAP_INSTALLED; false when it was set already.
bool claim_installation();
void release_installation();

// The state of this installation, stored in FN_TAP_STATE (reused when that holds one already).
std::shared_ptr<FnTapState> adopt_state(std::function<void(bool)> on_fn,
                                        std::function<void()> on_esc);

}  // namespace corvel::fn_key_tap::detail
