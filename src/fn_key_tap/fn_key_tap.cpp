#include "fn_key_tap/fn_key_tap.h"

namespace corvel::fn_key_tap {

Result<void> start_fn_key_tap(std::function<void()>, std::function<void()>) {
  return fail("The Fn key tap is not available in this build");
}

}  // namespace corvel::fn_key_tap
