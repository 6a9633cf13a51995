#pragma once
// The two event payloads of the service: "service-loading" (start-up progress and the error codes
// E001 to E006) and "service-status" (also the answer of a status query).
#include <cstdint>
#include <optional>
#include <string>

#include "support/json.h"

namespace corvel::shell {
class AppHandle;
}

namespace corvel::service {

inline constexpr const char* kLoadingEvent = "service-loading";
inline constexpr const char* kStatusEvent = "service-status";

struct ServiceLoadingProgress {
  std::string status;  // "starting", "loading_model", "ready" or "error"
  std::string message;
  std::optional<float> progress;  // 0 to 1
  std::optional<std::string> error_code;  // "E001" to "E006"
  std::optional<std::string> detail;

  static ServiceLoadingProgress step(std::string status, std::string message, float progress);
  static ServiceLoadingProgress error(std::string code, std::string message,
                                      std::optional<std::string> detail);
};

struct ServiceStatus {
  bool is_running = false;
  bool model_loaded = false;
  std::uint16_t port = 0;
  std::optional<std::string> error;

  bool operator==(const ServiceStatus&) const = default;
};

// Keys status, message, progress, errorCode, detail; absent values as null.
Json to_json(const ServiceLoadingProgress& progress);
// Keys isRunning, modelLoaded, port, error.
Json to_json(const ServiceStatus& status);

void emit_loading(shell::AppHandle& app, const ServiceLoadingProgress& progress);
void emit_status(shell::AppHandle& app, const ServiceStatus& status);

}  // namespace corvel::service
