/*
 * Answers the pages' permission questions by probing the desktop at the moment of the call. The
 * microphone and sound-capture checks each open their own audio server connection and drop it on
 * return, so no state passes from one call to the next. The combined check collects the reasons
 * first and derives each status word from whether a reason exists, so a "denied" for either
 * permission comes with its text.
 */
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
  object["accessibilityLimit"] = json_or_null(status.accessibility_limit);
  object["microphoneReason"] = json_or_null(status.microphone_reason);
  object["soundSettings"] = status.sound_settings;
  return object;
}

std::optional<std::string> microphone_missing_reason() {
  auto connection = recorder::PulseConnection::open("Corvelion permissions", kAudioServerLimit);
  if (connection) return std::nullopt;
  return "The audio server is not answering: " + connection.error();
}

std::string check_microphone() { return microphone_missing_reason() ? "denied" : "granted"; }

bool screen_recording_allowed() {
  auto connection = recorder::PulseConnection::open("Corvelion permissions", kAudioServerLimit);
  if (!connection) return false;
  // Declared after the connection, so the loop is unlocked before the connection goes away on
  // every return below.
  recorder::PulseConnection::Lock lock(**connection);
  auto server = recorder::query_server_info(**connection, kAudioServerLimit);
  if (!server || server->default_sink.empty()) return false;
  auto monitor = recorder::query_sink_monitor(**connection, server->default_sink, kAudioServerLimit);
  // Two layers: the outer one says the query succeeded, the inner one that the sink has a monitor.
  // Failing either reads as not allowed.
  return monitor && monitor->has_value();
}

PermissionStatus check_all_permissions() {
  PermissionStatus status;
  status.accessibility_reason = accessibility_missing_reason();
  status.accessibility = status.accessibility_reason ? "denied" : "granted";
  // The limit qualifies a grant, so it stays empty when a missing reason already explains the
  // denial.
  if (!status.accessibility_reason) status.accessibility_limit = wayland_session_limit();
  status.microphone_reason = microphone_missing_reason();
  status.microphone = status.microphone_reason ? "denied" : "granted";
  status.sound_settings = sound_settings_available();
  return status;
}

}  // namespace corvel::permissions
