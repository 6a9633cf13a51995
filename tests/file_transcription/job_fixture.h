#pragma once
// What the file transcription tests share: the stand-in server as a real child process with
// queued answers and a log of what it was asked, the folders of one job, and the answer bodies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diarization/audio_fixtures.h"
#include "file_transcription/file_job.h"
#include "models/model_folders.h"
#include "models/model_info.h"
#include "service/service_manager.h"
#include "service/standin.h"
#include "shell/headless_shell.h"
#include "support/json.h"
#include "support/temp_folder.h"

namespace corvel::file_transcription::testing {

namespace fs = std::filesystem;

inline Json answer(const Json& body) {
  return Json{{"status", 200}, {"body", dump_json(body)}, {"content_type", "application/json"}};
}
inline Json failure(int status, const std::string& text) {
  return Json{{"status", status}, {"body", text}, {"content_type", "text/plain"}};
}
inline Json transcription(const std::string& text) {
  return answer(Json{{"text", text}, {"language", "en"}, {"processing_time", 0.1}});
}
// Aligned words with their times in seconds from the start of the window.
struct Word {
  std::string text;
  double start;
  double end;
};
inline Json alignment(const std::vector<Word>& words) {
  Json segments = Json::array();
  for (const auto& word : words) {
    segments.push_back(Json{{"text", word.text}, {"start_time", word.start},
                            {"end_time", word.end}});
  }
  return answer(Json{{"text", ""}, {"language", "en"}, {"segments", segments},
                     {"processing_time", 0.1}});
}
// A /process stream ending with `full_text`.
inline Json refinement(const std::string& full_text) {
  const std::string body =
      "data: " + dump_json(Json{{"token", full_text}, {"done", false}}) + "\n\n" + "data: " +
      dump_json(Json{{"token", ""}, {"done", true}, {"full_text", full_text}}) + "\n\n";
  return Json{{"status", 200}, {"body", body}, {"content_type", "text/event-stream"}};
}

// A TranscriptionSegment as the updates carry it.
inline Json segment(double start, double end, const std::string& text,
                    const Json& speaker = nullptr) {
  return Json{{"start", start}, {"end", end}, {"text", text}, {"speaker", speaker}};
}

// Short waits, except for the health request: on a loaded machine, under the sanitizers, the
// stand-in's answer can take more than a second.
inline service::Timing job_timing() {
  service::Timing timing = test::fast_timing();
  timing.health_timeout = std::chrono::seconds(30);
  return timing;
}

class JobFixture : public ::testing::Test {
 protected:
  // The stand-in writes its prepared WAVs into a shared temporary folder of the test's own (a
  // sticky folder everyone may write into, as /tmp), named by TMPDIR.
  JobFixture() : script_(root_.path() / "script.json") {
    fs::create_directories(cache_dir());
    fs::create_directories(own_temp_dir());
    fs::create_directories(shared_temp_dir());
    fs::permissions(shared_temp_dir(), fs::perms::all | fs::perms::sticky_bit);
    if (const char* tmpdir = std::getenv("TMPDIR")) saved_tmpdir_ = tmpdir;
    ::setenv("TMPDIR", shared_temp_dir().c_str(), 1);
  }
  ~JobFixture() override {
    if (service_) (void)service_->stop();
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // The stand-in with `answers` queued, started and ready.
  void start_server(const Json& answers) {
    script_.write(Json{{"answers", answers}, {"request_log", request_log().string()}});
    service_ = std::make_unique<service::ServiceManager>(root_.path() / "pid", job_timing());
    auto started = service_->start(shell_, test::standin_config());
    ASSERT_TRUE(started.ok()) << started.error();
  }
  service::ServiceManager& service() {
    if (!service_) {
      service_ = std::make_unique<service::ServiceManager>(root_.path() / "pid", job_timing());
    }
    return *service_;
  }

  fs::path cache_dir() const { return root_.path() / "cache"; }
  fs::path speaker_dir() const { return root_.path() / "speaker-models"; }
  fs::path own_temp_dir() const { return root_.path() / "own-tmp"; }
  fs::path shared_temp_dir() const { return root_.path() / "shared-tmp"; }
  fs::path request_log() const { return root_.path() / "requests.jsonl"; }

  void download(const std::string& model_id) {
    fs::create_directories(cache_dir() / model_id);
    std::ofstream(cache_dir() / model_id / std::string(models::kCompletionMarker));
  }
  void download_aligner() { download(models::get_aligner_model().id); }
  void download_language_model() {
    for (const auto& model : models::get_available_models()) {
      if (model.category == models::ModelCategory::Llm) return download(model.id);
    }
  }
  void install_speaker_models() {
    const fs::path models(CORVEL_STAND_IN_MODELS_DIR);
    fs::create_directories(speaker_dir() / "sherpa-onnx-pyannote-segmentation-3-0");
    fs::copy_file(models / "stand_in_two_voice_segmentation.onnx",
                  speaker_dir() / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
    fs::copy_file(models / "stand_in_embedding.onnx",
                  speaker_dir() / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx");
  }

  JobContext context() {
    return JobContext{shell_,
                      service(),
                      // The test's stand-in is the chosen model's server: the start keeps it.
                      [this](const std::string& model_id, const std::optional<std::string>&) {
                        starts_.push_back(model_id);
                        if (service_ && service_->held_config()) return success();
                        return Result<void>(fail("no server started by the test"));
                      },
                      cache_dir(),
                      speaker_dir(),
                      {shared_temp_dir()},
                      own_temp_dir()};
  }

  // What the stand-in was asked at `path`, in order.
  std::vector<Json> requests(const std::string& path) const {
    std::vector<Json> found;
    std::ifstream in(request_log());
    for (std::string line; std::getline(in, line);) {
      Json request = Json::parse(line);
      if (request["path"] == path) found.push_back(std::move(request));
    }
    return found;
  }
  std::vector<Json> updates() const {
    std::vector<Json> payloads;
    for (const auto& event : shell_.events(kFileTranscriptionUpdateEvent)) {
      payloads.push_back(event.payload);
    }
    return payloads;
  }

  test::TempFolder root_;
  shell::HeadlessShell shell_;
  test::StandinScript script_;
  std::unique_ptr<service::ServiceManager> service_;
  std::vector<std::string> starts_;
  std::optional<std::string> saved_tmpdir_;
};

inline TranscriptionOptions options(bool aligner, std::optional<std::string> language = "english",
                                    bool diarization = false) {
  return TranscriptionOptions{"qwen3", "qwen3-asr", std::move(language), diarization, aligner};
}

}  // namespace corvel::file_transcription::testing
