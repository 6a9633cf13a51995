#pragma once
// The synthetic Control+V that makes the front application paste.
#include "support/result.h"

namespace corvel::text_injector {

// Presses and releases Control+V through XTest on a connection of its own. The V key is looked
// up in the keyboard map current at the call, so any layout that has a V key works.
Result<void> press_paste_keys();

}  // namespace corvel::text_injector
