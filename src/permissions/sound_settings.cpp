// The desktop's sound settings stand in for the privacy pages of the microphone.
#include <glib.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "permissions/permissions.h"
#include "support/log.h"

namespace corvel::permissions {

namespace {

struct SoundSettings {
  const char* program;
  const char* argument;  // the one argument it takes, or null
};

// GNOME's panel first, then the mixers other desktops ship.
constexpr std::array<SoundSettings, 3> kSoundSettings{{
    {"gnome-control-center", "sound"},
    {"pavucontrol", nullptr},
    {"pavucontrol-qt", nullptr},
}};

std::optional<std::string> installed(const char* program) {
  gchar* path = g_find_program_in_path(program);
  if (!path) return std::nullopt;
  std::string found(path);
  g_free(path);
  return found;
}

}  // namespace

bool sound_settings_available() {
  for (const SoundSettings& settings : kSoundSettings) {
    if (installed(settings.program)) return true;
  }
  return false;
}

void open_system_preferences(std::string_view pane) {
  if (pane != "microphone") return;
  for (const SoundSettings& settings : kSoundSettings) {
    const std::optional<std::string> path = installed(settings.program);
    if (!path) continue;
    std::vector<gchar*> argv{const_cast<gchar*>(path->c_str())};
    if (settings.argument) argv.push_back(const_cast<gchar*>(settings.argument));
    argv.push_back(nullptr);
    GError* error = nullptr;
    // Not waited for: the settings window lives on its own after the spawn's helper has gone.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                       &error)) {
      log::warn(log::target::kPermissions, "[permissions] Could not open {}: {}", *path, error->message);
      g_clear_error(&error);
    }
    return;
  }
  log::debug(log::target::kPermissions, "[permissions] No sound settings installed to open for '{}'", pane);
}

}  // namespace corvel::permissions
