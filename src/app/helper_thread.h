#pragma once
// A short-lived thread with a stack size of our choosing, for work that needs more stack than the
// main thread may have left (building the shell configuration).
#include <cstddef>
#include <functional>

#include "support/result.h"

namespace corvel::app {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end. Fails when
// the thread cannot be created or the work throws; the text says which.
Result<void> run_on_helper_thread(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace corvel::app
