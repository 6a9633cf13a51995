#pragma once
// The stand-in inference server as the dictation tests script it: streamed refinement answers,
// and a model cache in which a language model counts as downloaded.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "service/service_manager.h"
#include "service/standin.h"
#include "service/standin_server.h"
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

using test::StandinServer;

}  // namespace corvel::dictation::testing
