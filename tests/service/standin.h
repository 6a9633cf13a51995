#pragma once
// The stand-in inference server as the service tests run it: a real child process on loopback,
// scripted through the JSON file that CORVEL_STANDIN_SCRIPT names (tools/mlx-audio/README.md).
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/unique_fd.h"
#include "service/service_config.h"
#include "service/timing.h"
#include "support/json.h"
#include "support/temp_folder.h"

namespace corvel::test {

inline const std::string kStandinPath = std::string(CORVEL_TEST_BIN_DIR) + "/mlx-audio";

// Every stand-in this process starts from now on reads `file`; rewrite it between starts. Set
// before any thread of the test runs, since the environment is not safe to change under them.
class StandinScript {
 public:
  explicit StandinScript(std::filesystem::path file) : file_(std::move(file)) {
    write(Json::object());
    ::setenv("CORVEL_STANDIN_SCRIPT", file_.c_str(), 1);
  }
  void write(const Json& script) { write_file(file_, dump_json(script)); }

 private:
  std::filesystem::path file_;
};

// Script lines for "output" and "exit"."output".
inline Json output_line(const std::string& stream, const std::string& text) {
  return Json{{"stream", stream}, {"text", text}};
}

// A scripted /transcribe answer that recognised `text`.
inline Json transcription_answer(const std::string& text) {
  const Json body = {{"text", text}, {"language", "en"}, {"processing_time", 0.1}};
  return Json{{"status", 200}, {"body", dump_json(body)}, {"content_type", "application/json"}};
}

// A listening socket on a loopback port, held by the test as "another program"; invalid when
// someone else listens there already (busy all the same). SO_REUSEADDR as the server uses it, so
// the closed connections of an earlier test's server on that port do not keep the test out.
inline runtime::UniqueFd occupy(std::uint16_t port) {
  runtime::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), 1) != 0) {
    socket.reset();
  }
  return socket;
}

// Short waits; the defaults are the system's.
inline service::Timing fast_timing() {
  service::Timing timing;
  timing.health_attempt_interval = std::chrono::milliseconds(20);
  timing.watchdog_interval = std::chrono::milliseconds(20);
  timing.orphan_term_wait = std::chrono::milliseconds(100);
  timing.orphan_kill_wait = std::chrono::milliseconds(20);
  timing.health_timeout = std::chrono::milliseconds(1000);
  return timing;
}

inline service::ServiceConfig standin_config() {
  service::ServiceConfig config;
  config.mlx_audio_path = kStandinPath;
  config.model_path = "/models/whisper-base";
  config.model_type = "whisper";
  config.port = 8443;
  config.host = "127.0.0.1";
  return config;
}

}  // namespace corvel::test
