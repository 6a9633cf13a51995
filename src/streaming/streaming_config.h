#pragma once
// What a real-time session is started with: the caller's choices, the folders and switches the
// application gives every session, and the waits of the session's tasks.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/guarded.h"

namespace corvel::support {
struct Paths;
}

namespace corvel::streaming {

// Filled by every starter from the application's folders and settings.
struct SessionResources {
  std::filesystem::path temp_dir;            // temporary recordings and their work files
  std::filesystem::path speaker_models_dir;  // voice-activity and speaker-embedding models
  std::filesystem::path model_cache_dir;     // catalog models (is a language model downloaded?)
  std::filesystem::path history_audio_dir;   // records' own audio copies (tails read them)
  std::string release_base_url;              // where a missing voice-activity model is fetched
  // The application's hesitation switch, read by chunk refinement; none counts as off.
  std::shared_ptr<runtime::Guarded<bool>> remove_hesitations;
};

SessionResources make_session_resources(const support::Paths& paths,
                                        std::string release_base_url,
                                        std::shared_ptr<runtime::Guarded<bool>> remove_hesitations);

struct StreamingConfig {
  std::string language = "english";      // language key
  std::optional<std::string> device_id;  // as the caller gave it; normalised by the start
  std::optional<std::string> prompt;     // recognition prompt for the local loop
  float interval_secs = 3.0f;            // seconds between two passes of each loop
  bool meeting_mode = false;             // also record and transcribe the sound output
  SessionResources resources;
};

// The waits of a session; the defaults are the system's, tests pass short ones.
struct Timing {
  std::chrono::milliseconds pass_interval{3000};  // what the starters put in interval_secs
  std::chrono::milliseconds tick{100};            // level tasks and status timer
  std::chrono::milliseconds silent_after{3000};   // silent-device rule
  std::chrono::milliseconds service_ready_limit{30000};
  std::chrono::milliseconds service_poll{500};
  std::chrono::milliseconds loop_done_limit{60000};  // per loop, at a stop
  // A stop gives an in-flight refinement this long, then returns the text refined so far.
  std::chrono::milliseconds refine_limit{30000};
  // Audio a chunk may gather while the server is not reachable before it is given up on.
  std::chrono::milliseconds kept_chunk_limit{30000};
};

}  // namespace corvel::streaming
