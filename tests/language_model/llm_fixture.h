#pragma once
// The language-model features against the stand-in server (a real child process on loopback,
// scripted per test) and a real history database in a temporary data folder. Every POST the
// server receives is kept in a request log, so tests read what was really sent.
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history_db.h"
#include "history/history_fixture.h"
#include "language_model/llm_events.h"
#include "models/model_folders.h"
#include "service/service_manager.h"
#include "service/standin.h"
#include "shell/headless_shell.h"
#include "support/json.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::test {

// One "data: " line of the language-model stream.
inline std::string data_line(const Json& event) { return "data: " + dump_json(event) + "\n"; }

inline std::string token_line(const std::string& token) {
  return data_line(Json{{"token", token}, {"done", false}});
}

inline std::string done_line(const std::string& full_text, Json extra = Json::object()) {
  Json event{{"token", ""}, {"done", true}, {"full_text", full_text}};
  for (const auto& [key, value] : extra.items()) event[key] = value;
  return data_line(event);
}

// A 200 answer whose body is the given stream.
inline Json stream_answer(const std::string& body) {
  return Json{{"status", 200}, {"body", body}, {"content_type", "text/event-stream"}};
}

class LanguageModelTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)service->stop(); }

  // Starts the stand-in with these queued answers ({"/process": [...], "/chat": [...]}).
  void start_server(const Json& answers) {
    script.write(Json{{"answers", answers}, {"request_log", request_log.string()}});
    auto started = service->start(shell, standin_config());
    ASSERT_TRUE(started) << started.error();
  }

  void download_llm() {
    write_file(models::get_cache_dir(paths) / "qwen3.5-4b-4bit" / ".download_complete");
  }

  language_model::LlmContext context() {
    return {&shell, service, db, models::get_cache_dir(paths), paths.app_data_dir()};
  }

  // The POST requests to `path` so far, bodies parsed.
  std::vector<Json> requests(const std::string& path) {
    std::vector<Json> bodies;
    std::istringstream lines(read_file(request_log));
    for (std::string line; std::getline(lines, line);) {
      const Json entry = Json::parse(line);
      if (entry["path"] == path) bodies.push_back(Json::parse(entry["body"].get<std::string>()));
    }
    return bodies;
  }

  std::vector<Json> payloads(const std::string& event) {
    std::vector<Json> found;
    for (const auto& emitted : shell.events(event)) found.push_back(emitted.payload);
    return found;
  }

  TempFolder folder;
  support::Paths paths = support::Paths::under(folder.path());
  StandinScript script{folder.path() / "script.json"};
  std::filesystem::path request_log = folder.path() / "requests.jsonl";
  shell::HeadlessShell shell;
  std::shared_ptr<service::ServiceManager> service =
      std::make_shared<service::ServiceManager>(folder.path() / "service", fast_timing());
  std::shared_ptr<history::HistoryDb> db = history::HistoryDb::open(paths).value();
};

}  // namespace corvel::test
