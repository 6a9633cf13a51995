#include "dictation/dictation_flow.h"

#include "support/log.h"

namespace corvel::dictation {

namespace {
constexpr const char* kTarget = "corvel_voice_lib::dictation";
}

void toggle_dictation(shell::AppHandle&) {
  log::warn(kTarget, "Dictation is not available in this build");
}

void cancel_dictation(shell::AppHandle&) {
  log::warn(kTarget, "Dictation is not available in this build");
}

}  // namespace corvel::dictation
