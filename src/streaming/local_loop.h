#pragma once
// The local transcription loop: the growing microphone recording becomes the live transcript,
// one voice-activity chunk per pass, until the final pass after the stop.
#include <memory>
#include <stop_token>
#include <string>

#include "streaming/loop_support.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::streaming {

// Where the growing transcript goes besides the real-time view: the dictation takes it while one
// records. Called on the loop's thread with the whole transcript each time it changes.
class LiveTextSink {
 public:
  virtual ~LiveTextSink() = default;
  virtual void on_transcription_update(shell::AppHandle& app, const std::string& text) = 0;
};

// The dictation's sink; empty until start-up stores it.
using DictationHook = std::shared_ptr<LiveTextSink>;

struct LocalLoopInputs {
  LoopContext loop;
  DictationHook dictation;
  SessionResources resources;
};

// Runs until the final pass is done, the recording neither runs nor has a final length, no
// detector can be made, or `stop` is requested; gives the done signal on every way out.
void transcription_loop(LocalLoopInputs inputs, std::stop_token stop);

}  // namespace corvel::streaming
