#include "permissions/permissions.h"

#include "recorder/pulse_queries.h"
#include "support/log.h"

namespace corvel::permissions {

namespace {
constexpr const char* kTarget = "corvel_voice_lib::permissions";
}

Json to_json(const PermissionStatus& status) {
  Json object = Json::object();
  object["accessibility"] = status.accessibility;
  object["microphone"] = status.microphone;
  return object;
}

std::string check_microphone() {
  return recorder::PulseConnection::open("Corvelion permissions") ? "granted" : "denied";
}

bool screen_recording_allowed() {
  auto connection = recorder::PulseConnection::open("Corvelion permissions");
  if (!connection) return false;
  recorder::PulseConnection::Lock lock(**connection);
  auto server = recorder::query_server_info(**connection);
  if (!server || server->default_sink.empty()) return false;
  auto monitor = recorder::query_sink_monitor(**connection, server->default_sink);
  return monitor && monitor->has_value();
}

PermissionStatus check_all_permissions() {
  return PermissionStatus{accessibility_trusted() ? "granted" : "denied", check_microphone()};
}

void open_system_preferences(std::string_view pane) {
  if (pane != "microphone" && pane != "accessibility") return;
  log::debug(kTarget, "[permissions] No system settings page to open for '{}'", pane);
}

}  // namespace corvel::permissions
