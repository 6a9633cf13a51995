/*
 * Turns the arguments that follow the program name into ServeOptions, or into an error text naming
 * the first problem met. Two tables tie each value-taking flag to the string it fills, so one loop
 * can store them alike. Missing options are looked for after that loop, and the port is converted
 * last, once its text is known to have been given.
 */
#include "command_line.h"

#include <charconv>
#include <map>

namespace standin {

namespace {

bool parse_port(const std::string& text, int& port) {
  // from_chars skips no blanks and may stop early, hence the check of end: "8080" passes, while
  // "80a", "" and "70000" are refused.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end == text.data() + text.size() && port > 0 && port <= 65535;
}

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments[0] != "serve") return {std::nullopt, "expected the command serve"};
  ServeOptions options;
  std::string port_text;
  const std::map<std::string, std::string*> required = {
      {"-m", &options.model}, {"--model-type", &options.model_type}, {"-p", &port_text},
      {"--host", &options.host}};
  const std::map<std::string, std::optional<std::string>*> optional = {
      {"-l", &options.language}, {"--aligner-model", &options.aligner_model},
      {"--llm-model", &options.llm_model}, {"--llm-model-type", &options.llm_model_type}};
  std::map<std::string, bool> seen;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (flag == "-v") {
      options.verbose = true;
    } else if (flag == "--chat-only") {
      options.chat_only = true;
    } else if (required.count(flag) || optional.count(flag)) {
      if (i + 1 >= arguments.size()) return {std::nullopt, "missing value after " + flag};
      // The value is taken unseen, even if it looks like a flag: "-m -v" sets the model to "-v"
      // and leaves verbose off.
      const std::string& value = arguments[++i];
      if (required.count(flag)) {
        *required.at(flag) = value;
      } else {
        *optional.at(flag) = value;
      }
      seen[flag] = true;
    } else {
      return {std::nullopt, "unknown option " + flag};
    }
  }
  for (const auto& [flag, target] : required) {
    if (!seen[flag]) return {std::nullopt, "missing option " + flag};
  }
  if (!parse_port(port_text, options.port)) return {std::nullopt, "invalid port " + port_text};
  return {options, ""};
}

}  // namespace standin
