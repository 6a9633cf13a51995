#pragma once
// The remote transcription loop of meeting mode: the system-audio recording transcribed in
// sliding windows (2 s back, up to 10 s ahead of the channel's position), every segment labelled
// "remote".
#include <stop_token>
#include <vector>

#include "service/protocol_records.h"
#include "streaming/loop_support.h"

namespace corvel::streaming {

// The window a pass transcribes, in seconds of the system-audio recording.
struct RemoteWindow {
  float start = 0;
  float limit = 0;
  float end = 0;
};
RemoteWindow remote_window(float transcribed, float duration, bool is_final);

// The channel's position after a pass (the position rule).
float next_remote_position(float transcribed, float duration, const RemoteWindow& window,
                           bool is_final);

// Runs until its final pass or until the stopped recording has no final length; gives the done
// signal on every way out.
void remote_transcription_loop(LoopContext loop, std::stop_token stop);

}  // namespace corvel::streaming
