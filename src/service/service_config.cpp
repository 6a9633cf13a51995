/*
 * Derives the server's command line and its address from the same ServiceConfig, so the two agree
 * on host and port only if both are made after the port is chosen.
 */
#include "service/service_config.h"

namespace corvel::service {

namespace {

void add_option(std::vector<std::string>& arguments, const char* flag,
                const std::optional<std::string>& value) {
  // An absent value drops its flag too: language "en" adds "-l" and "en", none adds nothing. An
  // empty string counts as present and is passed.
  if (!value) return;
  arguments.emplace_back(flag);
  arguments.push_back(*value);
}

}  // namespace

std::vector<std::string> server_arguments(const ServiceConfig& config) {
  std::vector<std::string> arguments{"serve",          "-m",   config.model_path,
                                     "--model-type",   config.model_type,
                                     "-p",             std::to_string(config.port),
                                     "--host",         config.host,
                                     "-v"};
  if (config.chat_only) arguments.emplace_back("--chat-only");
  add_option(arguments, "-l", config.language);
  add_option(arguments, "--aligner-model", config.aligner_model_path);
  add_option(arguments, "--llm-model", config.llm_model_path);
  add_option(arguments, "--llm-model-type", config.llm_model_type);
  return arguments;
}

std::string base_url(const ServiceConfig& config) {
  return "http://" + config.host + ":" + std::to_string(config.port);
}

}  // namespace corvel::service
