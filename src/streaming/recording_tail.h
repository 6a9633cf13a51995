#pragma once
// Re-transcription of the audio a real-time session left untranscribed at its stop: from 2 s
// before the transcribed position to the recording's end, delivered in "recording-tail-complete".
#include <optional>
#include <string>
#include <unordered_set>

#include "runtime/guarded.h"
#include "streaming/streaming_config.h"
#include "support/result.h"

namespace corvel::service {
class ServiceManager;
}
namespace corvel::shell {
class AppHandle;
}

namespace corvel::streaming {

using TailsInProgress = runtime::Guarded<std::unordered_set<std::string>>;

struct TailRequest {
  std::string record_id;
  std::string audio_path;
  float transcribed = 0;  // seconds of the channel already transcribed
  float total = 0;        // the recording's length as the caller knows it
  std::string language;   // language key
  std::string existing_text;
  std::optional<std::string> speaker;
};

// "{record id}:{speaker}", or the record id alone.
std::string tail_key(const TailRequest& request);
// Where the cut starts: 2 s before the transcribed position, not before 0.
float tail_start(float transcribed);

// One run per key at a time: a second one logs "[finalize_tail] Already processing tail for {}"
// and returns without an event. Always succeeds.
Result<void> finalize_tail_guarded(shell::AppHandle& app, TailsInProgress& tails,
                                   service::ServiceManager& service,
                                   const SessionResources& resources, const TailRequest& request);

// The work under the guard: emits exactly one "recording-tail-complete". The recording must lie
// in the temporary recordings or the history audio folder; the cut goes to the temporary folder.
void finalize_recording_tail_inner(shell::AppHandle& app, service::ServiceManager& service,
                                   const SessionResources& resources, const TailRequest& request);

}  // namespace corvel::streaming
