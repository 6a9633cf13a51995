#pragma once
// The stand-in inference server as the dictation tests run it: a real child process on the
// fixed port range with queued answers, and a model cache in which a language model counts as
// downloaded.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "service/service_manager.h"
#include "service/standin.h"
#include "shell/app_handle.h"
#include "support/json.h"
#include "support/temp_folder.h"

namespace corvel::dictation::testing {

inline Json process_stream(const std::string& full_text, int delay_ms = 0) {
  const std::string body = "data: {\"token\":\"x\",\"done\":false}\n\n"
                           "data: " + dump_json(Json{{"token", ""}, {"done", true},
                                                     {"full_text", full_text}}) + "\n\n";
  return Json{{"status", 200}, {"body", body}, {"content_type", "text/event-stream"},
              {"delay_ms", delay_ms}};
}

// A catalog language model marked as downloaded in `cache`.
inline void downloaded_language_model(const std::filesystem::path& cache) {
  std::filesystem::create_directories(cache / "qwen3.5-4b-4bit");
  std::ofstream(cache / "qwen3.5-4b-4bit" / ".download_complete");
}

class StandinServer {
 public:
  StandinServer(shell::AppHandle& app, const Json& answers)
      : script_(folder_.path() / "script.json"),
        service_(std::make_shared<service::ServiceManager>(folder_.path() / "pid",
                                                           test::fast_timing())) {
    script_.write(Json{{"answers", answers}});
    started_ = service_->start(app, test::standin_config()).ok();
  }
  ~StandinServer() { (void)service_->stop(); }
  bool started() const { return started_; }
  const std::shared_ptr<service::ServiceManager>& service() const { return service_; }

 private:
  test::TempFolder folder_;
  test::StandinScript script_;
  std::shared_ptr<service::ServiceManager> service_;
  bool started_ = false;
};

}  // namespace corvel::dictation::testing
