/*
 * Each report begins with a scope holding two shared tags, gains the model and port when a
 * configuration is given, and goes to the crash client with one message. An exit report also
 * carries the decoded exit status, the machine's memory and the captured output.
 */
#include "service/service_reports.h"

#include <unistd.h>

#include <fmt/format.h>

#include "service/exit_interpretation.h"
#include "support/crash_reports.h"

namespace corvel::service {

namespace {

// 1024 cubed: 17179869184 bytes divided by this print as "total_ram=16.0GB".
constexpr double kBytesPerGibibyte = 1073741824.0;

std::optional<std::uint64_t> physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 when it cannot say. The test comes before the casts, since -1 as an
  // unsigned number would be a huge page count.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void add_config(crash::Scope& scope, const ServiceConfig& config) {
  scope.extras["model_path"] = config.model_path;
  scope.extras["model_type"] = config.model_type;
  scope.extras["port"] = config.port;
}

crash::Scope service_scope(const std::string& error_code) {
  crash::Scope scope;
  scope.tags["source"] = "service";
  scope.tags["error_code"] = error_code;
  return scope;
}

}  // namespace

std::string memory_info() {
  const auto bytes = physical_memory_bytes();
  if (!bytes) return "total_ram=unknown";
  return fmt::format("total_ram={:.1f}GB", static_cast<double>(*bytes) / kBytesPerGibibyte);
}

void report_process_exit(const std::string& error_code, runtime::ExitStatus status,
                         const std::optional<std::string>& server_output,
                         const ServiceConfig& config, const std::string& phase) {
  const ExitInterpretation interpretation = interpret_exit_status(status.raw);
  crash::Scope scope = service_scope(error_code);
  scope.tags["crash_context"] = phase;
  // The exit code and the signal are each tagged only when the interpretation holds one, so a
  // missing tag means "does not apply", not zero.
  if (interpretation.exit_code) scope.tags["exit_code"] = std::to_string(*interpretation.exit_code);
  if (interpretation.signal) scope.tags["signal"] = std::to_string(*interpretation.signal);
  scope.extras["interpretation"] = interpretation.description;
  scope.extras["memory_info"] = memory_info();
  add_config(scope, config);
  // With no captured output the "stderr" key is left out rather than sent empty.
  if (server_output) scope.extras["stderr"] = *server_output;
  crash::capture_message(fmt::format("[{}] Service process exited: {} ({})", error_code,
                                     status.text(), interpretation.description),
                         crash::Level::Error, scope);
}

void report_service_error(const std::string& error_code, const std::string& message,
                          const std::optional<std::string>& detail,
                          const std::optional<ServiceConfig>& config) {
  crash::Scope scope = service_scope(error_code);
  // Failures without a configuration, such as a launch that never got a server, are reported
  // without model and port.
  if (config) add_config(scope, *config);
  if (detail) scope.extras["detail"] = *detail;
  crash::capture_message(message, crash::Level::Error, scope);
}

}  // namespace corvel::service
