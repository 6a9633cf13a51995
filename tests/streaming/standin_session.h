#pragma once
// The pieces the session tests share: the stand-in server as a real child process with queued
// answers, a folder tree for the session's resources, and the real Silero model in place.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "service/service_manager.h"
#include "service/standin.h"
#include "service/standin_server.h"
#include "shell/headless_shell.h"
#include "streaming/streaming_config.h"
#include "support/json.h"

namespace corvel::streaming::testing {

inline Json answer(const Json& body) {
  return Json{{"status", 200}, {"body", dump_json(body)}, {"content_type", "application/json"}};
}

inline Json transcription(const std::string& text) {
  return answer(Json{{"text", text}, {"language", "en"}, {"processing_time", 0.1}});
}

// One aligned segment per word of `text`, a second each from 0.
inline Json alignment(const std::vector<std::string>& words) {
  Json segments = Json::array();
  double at = 0;
  for (const auto& word : words) {
    segments.push_back(Json{{"text", word}, {"start_time", at}, {"end_time", at + 1.0}});
    at += 1.0;
  }
  return answer(Json{{"text", ""}, {"language", "en"}, {"segments", segments},
                     {"processing_time", 0.1}});
}

// A folder tree holding the session's folders, with the voice-activity model in place.
class SessionFolders {
 public:
  SessionFolders() {
    resources_.temp_dir = root_.path() / "tmp" / "corvel-voice";
    resources_.speaker_models_dir = root_.path() / "models";
    resources_.model_cache_dir = root_.path() / "cache";
    resources_.history_audio_dir = root_.path() / "data" / "audio";
    resources_.release_base_url = "http://127.0.0.1:9";  // nothing is fetched
    resources_.remove_hesitations = std::make_shared<runtime::Guarded<bool>>(false);
    std::filesystem::create_directories(resources_.speaker_models_dir);
    std::filesystem::create_directories(resources_.history_audio_dir);
    std::filesystem::copy_file(CORVEL_SILERO_VAD_MODEL,
                               resources_.speaker_models_dir / "silero_vad.onnx");
  }
  const SessionResources& resources() const { return resources_; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  test::TempFolder root_;
  SessionResources resources_;
};

using test::StandinServer;

}  // namespace corvel::streaming::testing
