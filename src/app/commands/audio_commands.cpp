/*
 * Serves the audio device and permission commands by turning the answers of the recorder and
 * permissions code into JSON. The handlers keep no state and ignore the command context, and a
 * check shares one handler with its matching request.
 */
#include "app/commands/bindings.h"
#include "permissions/permissions.h"
#include "recorder/input_devices.h"

namespace corvel::app {

namespace {

// Keeps the order in which the devices are reported. Starting from an explicit array makes the
// answer [] and not null when there are none.
Json device_rows() {
  Json rows = Json::array();
  for (const recorder::AudioInputDevice& device : recorder::get_audio_input_devices()) {
    rows.push_back(recorder::to_json(device));
  }
  return rows;
}

}  // namespace

// There is no permission prompt on this platform: every request answers with its check.
void bind_audio_commands(CommandTable& table) {
  table.bind("get_audio_input_devices",
             [](CommandContext&, const CommandArgs&) -> Result<Json> { return device_rows(); });
  table.bind("check_all_permissions", [](CommandContext&, const CommandArgs&) -> Result<Json> {
    return permissions::to_json(permissions::check_all_permissions());
  });
  for (const char* name : {"check_microphone_permission", "request_microphone_permission"}) {
    // The lambda does not capture name, so both commands behave identically.
    table.bind(name, [](CommandContext&, const CommandArgs&) -> Result<Json> {
      return Json(permissions::check_microphone());
    });
  }
  for (const char* name : {"check_dictation_permissions", "request_dictation_permissions"}) {
    table.bind(name, [](CommandContext&, const CommandArgs&) -> Result<Json> {
      return Json(permissions::accessibility_trusted());
    });
  }
  for (const char* name : {"check_screen_recording_permission", "request_screen_recording_permission"}) {
    table.bind(name, [](CommandContext&, const CommandArgs&) -> Result<Json> {
      return Json(permissions::screen_recording_allowed());
    });
  }
  table.bind("open_system_preferences", [](CommandContext&, const CommandArgs& args) -> Result<Json> {
    // Nothing is read back from the call, so a null answer does not tell the page whether anything
    // opened.
    permissions::open_system_preferences(args.string("pane"));
    return Json(nullptr);
  });
}

}  // namespace corvel::app
