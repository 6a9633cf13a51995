#pragma once

namespace corvel::history {

// The target of the history module's log records.
inline constexpr const char* kLogTarget = "corvel_voice_lib::history";

}  // namespace corvel::history
