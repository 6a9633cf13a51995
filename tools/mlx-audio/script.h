#pragma once
// What a test asks the stand-in to do, read from the JSON file that the environment variable
// CORVEL_STANDIN_SCRIPT names (see README.md for the format). Without the variable the stand-in
// runs unscripted.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct OutputLine {
  bool to_stderr = false;
  std::string bytes;  // written as they are; a line feed is added to "text" lines only
};

// How the process ends, when scripted.
struct ScriptedExit {
  std::optional<int> code;
  std::optional<int> signal;
  int delay_ms = 0;                 // after ready only
  std::vector<OutputLine> output;  // written right before the end (after ready only)
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;                  // before the answer starts
  std::vector<std::size_t> split_at;  // byte offsets: the body goes out in separate pieces
  int piece_delay_ms = 20;            // between two pieces
};

struct Script {
  std::vector<OutputLine> output;  // written at start
  std::optional<ScriptedExit> exit_at_start;
  int listen_delay_ms = 0;
  int unanswered_connections = 0;  // accepted and closed without a word, before serving
  int loaded_after = 0;            // /health says model_loaded false this often; -1: always
  std::optional<ScriptedExit> exit_after_ready;
  bool ignore_sigterm = false;
  std::map<std::string, std::vector<Answer>> answers;  // by path, served in order
  std::string request_log;  // file that gets one JSON line per request except /health
};

struct LoadedScript {
  std::optional<Script> script;
  std::string error;  // set when the file is named but cannot be read
};

LoadedScript load_script_from_environment();

}  // namespace standin
