#pragma once
// The values of one server start, and the command line and address they make.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::service {

struct ServiceConfig {
  std::string mlx_audio_path;  // the executable to start
  std::string model_path;
  std::string model_type;
  // On input only the preferred port; start() replaces it by the port actually chosen.
  std::uint16_t port = 0;
  std::string host;  // always "127.0.0.1"
  std::optional<std::string> language;
  std::optional<std::string> aligner_model_path;
  std::optional<std::string> llm_model_path;
  std::optional<std::string> llm_model_type;
  bool chat_only = false;
};

// The arguments after the program: "serve -m <model> --model-type <type> -p <port> --host <host>
// -v" and the optional ones. Each value is one argument; nothing is quoted or split.
std::vector<std::string> server_arguments(const ServiceConfig& config);

// "http://{host}:{port}".
std::string base_url(const ServiceConfig& config);

}  // namespace corvel::service
