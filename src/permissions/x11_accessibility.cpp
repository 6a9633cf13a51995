/*
 * Decides whether dictation can reach the desktop's input: the X11 probe's error text becomes the
 * reason, and its absence means trusted. The Wayland limit is worked out separately from the
 * environment, so it can accompany a grant.
 */
#include <cstdlib>
#include <string_view>

#include "permissions/permissions.h"
#include "x11/input_capability.h"

namespace corvel::permissions {

std::optional<std::string> accessibility_missing_reason() {
  auto usable = x11::check_dictation_input();
  if (usable) return std::nullopt;
  return usable.error();
}

bool accessibility_trusted() { return !accessibility_missing_reason(); }

std::optional<std::string> wayland_session_limit() {
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  // Either sign is enough, and an empty WAYLAND_DISPLAY counts as unset.
  const bool wayland = (wayland_display && *wayland_display) || (session_type && std::string_view(session_type) == "wayland");
  if (!wayland) return std::nullopt;
  return "In this Wayland session dictation reaches only X11 applications: the dictation key works while one of "
         "them is in front, and the text is pasted only into them";
}

}  // namespace corvel::permissions
