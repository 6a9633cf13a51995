#pragma once
// The keyboard tap that starts and stops a dictation with the hotkey and cancels it with Escape.
#include <functional>

#include "support/result.h"

namespace corvel::fn_key_tap {

// Installs the tap on a thread of its own and returns; the callbacks run on that thread. This
// build has no tap yet: every call fails with a text saying so, and start-up logs it.
Result<void> start_fn_key_tap(std::function<void()> on_fn_key, std::function<void()> on_escape);

}  // namespace corvel::fn_key_tap
