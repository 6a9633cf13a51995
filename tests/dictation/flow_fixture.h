#pragma once
// What the tests of the whole dictation cycle share: a flow over a fresh folder tree with a
// downloaded speech model and the voice-activity model in place, a real-time manager with short
// waits hooked to the dictation session, and the application's initial settings (with a
// preferred model, as the main page pushes it).
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_set>

#include "dictation/dictation_flow.h"
#include "dictation/dictation_manager.h"
#include "history/history_db.h"
#include "recorder/pulse_server.h"
#include "service/service_manager.h"
#include "streaming/streaming_manager.h"
#include "support/json.h"

namespace corvel::dictation::testing {

inline constexpr const char* kModel = "whisper-base";

template <class T>
Setting<T> setting(T value) {
  return std::make_shared<runtime::Guarded<T>>(std::move(value));
}

inline Json json_answer(const Json& body) {
  return Json{{"status", 200}, {"body", dump_json(body)}, {"content_type", "application/json"}};
}

// Twelve recognitions of `text`, aligned as one segment each.
inline Json recognitions(const std::string& text) {
  Json transcribe = Json::array(), align = Json::array();
  for (int i = 0; i < 12; ++i) {
    transcribe.push_back(json_answer(Json{{"text", text}, {"language", "en"}, {"processing_time", 0.1}}));
    align.push_back(json_answer(
        Json{{"text", ""}, {"language", "en"},
             {"segments", Json::array({Json{{"text", text}, {"start_time", 0.0}, {"end_time", 2.0}}})},
             {"processing_time", 0.1}}));
  }
  return Json{{"/transcribe", transcribe}, {"/align", align}};
}

// espeak-ng speech with a second of silence before and two after, as 16 kHz mono.
inline std::filesystem::path speech_with_pauses(const std::string& text,
                                                const std::filesystem::path& folder) {
  const auto spoken = recorder::testing::speak(text, folder);
  const auto padded = folder / "padded.wav";
  recorder::testing::run("sox", {spoken.string(), "-r", "16000", "-c", "1", padded.string(),
                                 "pad", "1", "2"});
  return padded;
}

inline FlowContext flow_on_fresh_folders(shell::AppHandle& app, const support::Paths& paths,
                                         std::shared_ptr<DictationManager> manager,
                                         std::shared_ptr<service::ServiceManager> service) {
  std::filesystem::create_directories(paths.model_cache_dir() / kModel);
  std::ofstream(paths.model_cache_dir() / kModel / ".download_complete");
  std::filesystem::create_directories(paths.speaker_models_dir());
  std::filesystem::copy_file(CORVEL_SILERO_VAD_MODEL, paths.speaker_models_dir() / "silero_vad.onnx");
  streaming::Timing timing;
  timing.pass_interval = std::chrono::milliseconds(1000);
  timing.service_ready_limit = std::chrono::milliseconds(10000);
  timing.service_poll = std::chrono::milliseconds(50);
  timing.loop_done_limit = std::chrono::milliseconds(20000);
  timing.refine_limit = std::chrono::milliseconds(2000);
  auto streaming = std::make_unique<streaming::StreamingManager>(service, timing);
  streaming->set_dictation_hook(manager);
  auto history = history::HistoryDb::open(paths);
  FlowContext context;
  context.app = &app;
  context.dictation = std::move(manager);
  context.streaming = setting(std::move(streaming));
  context.service = std::move(service);
  context.history = history ? *history : nullptr;
  context.tails_in_progress = setting(std::unordered_set<std::string>{});
  context.settings = FlowSettings{setting<std::optional<std::string>>(std::nullopt),
                                  setting<std::optional<std::string>>(kModel),
                                  setting<std::string>("english"),
                                  setting<std::optional<std::string>>(std::nullopt),
                                  setting(false), setting(false), setting(true), setting(true)};
  context.paths = paths;
  context.release_base_url = "http://127.0.0.1:9";
  return context;
}

}  // namespace corvel::dictation::testing
