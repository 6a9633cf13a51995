#pragma once
// The local transcription loop: the growing microphone recording becomes the live transcript,
// one voice-activity chunk per pass, until the final pass after the stop.
#include <stop_token>

#include "dictation/dictation_session.h"
#include "streaming/loop_support.h"

namespace corvel::streaming {

// A second reference to the dictation session; empty until start-up stores it.
using DictationHook = dictation::SharedSession;

struct LocalLoopInputs {
  LoopContext loop;
  DictationHook dictation;
  SessionResources resources;
};

// Runs until the final pass is done, the recording neither runs nor has a final length, no
// detector can be made, or `stop` is requested; gives the done signal on every way out.
void transcription_loop(LocalLoopInputs inputs, std::stop_token stop);

}  // namespace corvel::streaming
