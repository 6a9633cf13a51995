#pragma once
// Which window may use which framework operation. A page reaches the shell's own operations
// through the bridge under names "plugin:<area>|<operation>"; each belongs to one group, and a
// call is carried out only when a grant gives that group to the calling window's label and the
// calling page is one of the application's own.
//
//   group                          operations
//   core:default                   plugin:event|listen, plugin:event|unlisten, plugin:event|deliver_again
//   core:window:create             plugin:window|create    {label, page, title, width, height, ...}
//   core:window:close              plugin:window|close     {label}
//   core:window:set-size           plugin:window|set_size  {label, width, height}
//   core:window:set-position       plugin:window|set_position {label, x, y}
//   core:window:set-always-on-top  plugin:window|set_always_on_top {label, onTop}
//   core:window:show               plugin:window|show      {label}
//   core:window:hide               plugin:window|hide      {label}
//   core:window:start-dragging     plugin:window|start_dragging  (the calling window, with the
//                                  mouse button held down in it)
//   dialog:open                    plugin:dialog|open      {title?, multiple?, filters?: [{name, extensions}]}
//   dialog:message                 plugin:dialog|message   {message, title?, kind?}
//   opener:open-url                plugin:opener|open_url  {url}
//   clipboard:read-image           plugin:clipboard|read_image  (the clipboard's image as a data
//                                  URL, or null)
#include <optional>
#include <span>
#include <string_view>

#include "shell/shell.h"

namespace corvel::shell {

// True for a name in the framework's namespace ("plugin:…"), known or not.
bool is_framework_name(std::string_view name);

// The group of a known framework operation; none for any other name.
std::optional<std::string_view> operation_group(std::string_view operation);

// Success when the operation is known, the page is the application's own and a grant gives the
// operation's group to the window; otherwise the shell's own rejection text.
Result<void> authorize_operation(std::span<const Grant> grants, std::string_view window_label,
                                 bool own_page, std::string_view operation);

}  // namespace corvel::shell
