#pragma once
// The shared state of the dictation session: one object behind one mutex, held by the dictation
// manager.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dictation/desktop.h"
#include "runtime/guarded.h"

namespace corvel::dictation {

struct DictationSession {
  std::string text;                       // the running dictation's latest transcript
  std::optional<std::string> target_app;  // the front application when the dictation started
  std::optional<TargetWindow> target_window;  // its window, where the text goes back to
  std::optional<std::string> pending_text;  // the final text waiting in the review countdown
  std::optional<std::chrono::steady_clock::time_point> started_at;
  bool is_active = false;      // recording
  bool is_countdown = false;   // review countdown running
  bool is_copy_mode = false;   // copy mode shown
  bool is_processing = false;  // recording stopped, final text being produced
  // The final text is being pasted: the countdown ended (or was confirmed) and one caller took
  // the paste for itself, so no second one can take it again.
  bool is_pasting = false;
  // Changes at every start and every reset. Work that belongs to one dictation carries the
  // value it saw; once the value has moved on, that dictation was cancelled or ended and the
  // work must not paste, show or reset anything.
  std::uint64_t generation = 0;

  bool is_idle() const {
    return !is_active && !is_countdown && !is_copy_mode && !is_processing && !is_pasting;
  }
};

using SharedSession = std::shared_ptr<runtime::Guarded<DictationSession>>;

}  // namespace corvel::dictation
