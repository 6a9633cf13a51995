#pragma once
// The body of the tap thread.
#include <memory>

#include "fn_key_tap/fn_tap_state.h"
#include "support/result.h"

namespace corvel::fn_key_tap {

// Opens the tap's own X connection, listens to the raw key and button events of the root window
// and runs until that connection ends. Fails at once when there is no X display or no XInput 2.
Result<void> run_event_tap(const std::shared_ptr<FnTapState>& state);

}  // namespace corvel::fn_key_tap
