/*
 * Answers how long the session's recording is and where its files are opened, and gathers the
 * folders and settings a recording works with.
 */
#include "streaming/streaming_session.h"

#include <chrono>

#include "models/model_folders.h"
#include "diarization/speaker_models.h"
#include "support/paths.h"

namespace corvel::streaming {

float StreamingSession::elapsed_seconds() const {
  if (!start_time) return 0.0f;
  return std::chrono::duration<float>(runtime::Clock::now() - *start_time).count();
}

float StreamingSession::current_duration() const {
  // A stop sets final_duration, so the length stands still while the loops make their final pass.
  return final_duration ? *final_duration : elapsed_seconds();
}

std::filesystem::path StreamingSession::held_path(const std::filesystem::path& recording) const {
  // Only the file name counts: a folder in `recording` gives way to the held one.
  return work_folder ? work_folder->reach(recording.filename().string()) : recording;
}

SessionResources make_session_resources(const support::Paths& paths,
                                        std::string release_base_url,
                                        std::shared_ptr<runtime::Guarded<bool>> remove_hesitations) {
  return {paths.app_temp_dir(), diarization::get_models_dir(paths), models::get_cache_dir(paths),
          paths.app_data_dir() / "audio", std::move(release_base_url),
          std::move(remove_hesitations)};
}

}  // namespace corvel::streaming
