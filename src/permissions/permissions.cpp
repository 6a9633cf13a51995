#include "permissions/permissions.h"

#include <chrono>

#include "recorder/pulse_queries.h"
#include "support/log.h"

namespace corvel::permissions {

namespace {
// The checks answer the pages' synchronous calls on the main thread: an audio server that
// accepts and then stalls must not freeze the window, so it counts as not answering.
constexpr std::chrono::milliseconds kAudioServerLimit{2000};
}  // namespace

Json to_json(const PermissionStatus& status) {
  Json object = Json::object();
  object["accessibility"] = status.accessibility;
  object["microphone"] = status.microphone;
  object["accessibilityReason"] = json_or_null(status.accessibility_reason);
  return object;
}

std::string check_microphone() {
  return recorder::PulseConnection::open("Corvelion permissions", kAudioServerLimit) ? "granted" : "denied";
}

bool screen_recording_allowed() {
  auto connection = recorder::PulseConnection::open("Corvelion permissions", kAudioServerLimit);
  if (!connection) return false;
  recorder::PulseConnection::Lock lock(**connection);
  auto server = recorder::query_server_info(**connection, kAudioServerLimit);
  if (!server || server->default_sink.empty()) return false;
  auto monitor = recorder::query_sink_monitor(**connection, server->default_sink, kAudioServerLimit);
  return monitor && monitor->has_value();
}

PermissionStatus check_all_permissions() {
  std::optional<std::string> reason = accessibility_missing_reason();
  return PermissionStatus{reason ? "denied" : "granted", check_microphone(), std::move(reason)};
}

void open_system_preferences(std::string_view pane) {
  if (pane != "microphone" && pane != "accessibility") return;
  log::debug(log::target::kPermissions, "[permissions] No system settings page to open for '{}'",
             pane);
}

}  // namespace corvel::permissions
