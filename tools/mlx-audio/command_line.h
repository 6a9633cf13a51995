#pragma once
// The server's command line: serve -m <model> --model-type <type> -p <port> --host <host> [-v]
// [--chat-only] [-l <language>] [--aligner-model <path>] [--llm-model <path>]
// [--llm-model-type <type>].
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct ServeOptions {
  std::string model;
  std::string model_type;
  int port = 0;
  std::string host;
  bool verbose = false;
  bool chat_only = false;
  std::optional<std::string> language;
  std::optional<std::string> aligner_model;
  std::optional<std::string> llm_model;
  std::optional<std::string> llm_model_type;
};

struct ParsedCommandLine {
  std::optional<ServeOptions> options;
  std::string error;  // set when options is empty
};

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);

}  // namespace standin
