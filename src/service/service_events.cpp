/*
 * Builds the payloads of the service events and sends them as JSON through the app handle. step()
 * fills the progress and error() the code and detail, each leaving the other half absent; to_json
 * still writes every key, with null for what is absent.
 */
#include "service/service_events.h"

#include "shell/app_handle.h"

namespace corvel::service {

ServiceLoadingProgress ServiceLoadingProgress::step(std::string status, std::string message,
                                                    float progress) {
  // Filled by position, so this follows the field order of the struct; swapping status and message
  // there would still compile.
  return {std::move(status), std::move(message), progress, std::nullopt, std::nullopt};
}

ServiceLoadingProgress ServiceLoadingProgress::error(std::string code, std::string message,
                                                     std::optional<std::string> detail) {
  return {"error", std::move(message), std::nullopt, std::move(code), std::move(detail)};
}

Json to_json(const ServiceLoadingProgress& progress) {
  Json json = Json::object();
  json["status"] = progress.status;
  json["message"] = progress.message;
  // Tests for presence, not value: a progress of 0 stays a number.
  json["progress"] = progress.progress ? json_f32(*progress.progress) : Json(nullptr);
  json["errorCode"] = json_or_null(progress.error_code);
  json["detail"] = json_or_null(progress.detail);
  return json;
}

Json to_json(const ServiceStatus& status) {
  Json json = Json::object();
  json["isRunning"] = status.is_running;
  json["modelLoaded"] = status.model_loaded;
  json["port"] = status.port;
  json["error"] = json_or_null(status.error);
  return json;
}

void emit_loading(shell::AppHandle& app, const ServiceLoadingProgress& progress) {
  app.emit(kLoadingEvent, to_json(progress));
}

void emit_status(shell::AppHandle& app, const ServiceStatus& status) {
  app.emit(kStatusEvent, to_json(status));
}

}  // namespace corvel::service
