#include "script.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace standin {

namespace {

using nlohmann::json;

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    // Two digits make one byte, so "48690a" becomes "Hi" and a line feed. A pair that does not
    // start as a number makes stoi throw.
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<OutputLine> read_output(const json& lines) {
  std::vector<OutputLine> output;
  for (const json& line : lines) {
    OutputLine entry;
    entry.to_stderr = line.value("stream", "stdout") == "stderr";
    // "hex" wins when both keys are present; a line with neither throws at "text".
    entry.bytes = line.contains("hex") ? from_hex(line.at("hex").get<std::string>())
                                       : line.at("text").get<std::string>() + "\n";
    output.push_back(std::move(entry));
  }
  return output;
}

ScriptedExit read_exit(const json& value) {
  ScriptedExit exit;
  // Code and signal stay empty when absent, which lets end_process tell a missing signal from a
  // given one.
  if (value.contains("code")) exit.code = value.at("code").get<int>();
  if (value.contains("signal")) exit.signal = value.at("signal").get<int>();
  exit.delay_ms = value.value("delay_ms", 0);
  exit.output = read_output(value.value("output", json::array()));
  return exit;
}

Answer read_answer(const json& value) {
  Answer answer;
  answer.status = value.value("status", 200);
  answer.body = value.value("body", "");
  // The struct's own initial value serves as the default, so it is set in one place.
  answer.content_type = value.value("content_type", answer.content_type);
  answer.delay_ms = value.value("delay_ms", 0);
  answer.split_at = value.value("split_at", std::vector<std::size_t>{});
  answer.piece_delay_ms = value.value("piece_delay_ms", answer.piece_delay_ms);
  return answer;
}

Script read_script(const json& value) {
  Script script;
  script.output = read_output(value.value("output", json::array()));
  if (value.contains("exit")) script.exit_at_start = read_exit(value.at("exit"));
  script.listen_delay_ms = value.value("listen_delay_ms", 0);
  script.unanswered_connections = value.value("unanswered_connections", 0);
  script.loaded_after = value.value("loaded_after", 0);
  if (value.contains("exit_after_ready")) {
    script.exit_after_ready = read_exit(value.at("exit_after_ready"));
  }
  script.ignore_sigterm = value.value("ignore_sigterm", false);
  script.request_log = value.value("request_log", std::string());
  // Kept in a named variable because items() only refers to the object; a temporary would be gone
  // before the loop ran.
  const json answers = value.value("answers", json::object());
  for (const auto& [path, queue] : answers.items()) {
    for (const json& answer : queue) script.answers[path].push_back(read_answer(answer));
  }
  return script;
}

}  // namespace

LoadedScript load_script_from_environment() {
  const char* file = std::getenv("CORVEL_STANDIN_SCRIPT");
  // An unset or empty variable is no error: both fields of the result stay empty.
  if (file == nullptr || *file == '\0') return {};
  std::ifstream input(file, std::ios::binary);
  if (!input) return {std::nullopt, std::string("cannot read the script ") + file};
  try {
    return {read_script(json::parse(std::string(std::istreambuf_iterator<char>(input), {}))), ""};
  } catch (const std::exception& error) {
    return {std::nullopt, std::string("bad script ") + file + ": " + error.what()};
  }
}

}  // namespace standin
