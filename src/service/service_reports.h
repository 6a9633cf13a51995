#pragma once
// The two crash reports of the service: a server exit (E002 at start-up, E006 at run time) and
// every other service error. Each is one message event at level Error with its own scope; sending
// happens in the background and nothing here fails.
#include <optional>
#include <string>

#include "runtime/child.h"
#include "service/service_config.h"

namespace corvel::service {

// "total_ram=16.0GB", from sysconf; "total_ram=unknown" when the system cannot say.
std::string memory_info();

// `server_output` is all buffered output lines joined by line feeds; `phase` "startup" or
// "runtime".
void report_process_exit(const std::string& error_code, runtime::ExitStatus status,
                         const std::optional<std::string>& server_output,
                         const ServiceConfig& config, const std::string& phase);

void report_service_error(const std::string& error_code, const std::string& message,
                          const std::optional<std::string>& detail,
                          const std::optional<ServiceConfig>& config);

}  // namespace corvel::service
