/*
 * Answers whether a window may run a framework operation. authorize_operation() looks the
 * operation's group up in one fixed table and then searches the grants for that group and the
 * window's label. There is no state, and a name absent from the table is refused whatever the
 * grants say.
 */
#include "shell/grants.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace corvel::shell {
namespace {

// A new operation needs a row here and a larger count: too many rows for the count do not compile,
// and too few leave rows with empty names. The views point at string literals, so a group returned
// from the table stays valid.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kOperations{{
    {"plugin:event|listen", "core:default"},
    {"plugin:event|unlisten", "core:default"},
    {"plugin:event|deliver_again", "core:default"},
    {"plugin:window|create", "core:window:create"},
    {"plugin:window|close", "core:window:close"},
    {"plugin:window|set_size", "core:window:set-size"},
    {"plugin:window|set_position", "core:window:set-position"},
    {"plugin:window|set_always_on_top", "core:window:set-always-on-top"},
    {"plugin:window|show", "core:window:show"},
    {"plugin:window|hide", "core:window:hide"},
    {"plugin:window|start_dragging", "core:window:start-dragging"},
    {"plugin:dialog|open", "dialog:open"},
    {"plugin:dialog|message", "dialog:message"},
    {"plugin:opener|open_url", "opener:open-url"},
    {"plugin:clipboard|read_image", "clipboard:read-image"},
}};

// One grant must hold both the group and the label; two grants that each match one of them do not
// add up. Labels are compared exactly, without patterns.
bool grants_group(std::span<const Grant> grants, std::string_view group, std::string_view label) {
  return std::any_of(grants.begin(), grants.end(), [&](const Grant& grant) {
    return grant.group == group &&
           std::find(grant.windows.begin(), grant.windows.end(), label) != grant.windows.end();
  });
}

}  // namespace

bool is_framework_name(std::string_view name) { return name.starts_with("plugin:"); }

std::optional<std::string_view> operation_group(std::string_view operation) {
  for (const auto& [name, group] : kOperations) {
    if (name == operation) return group;
  }
  return std::nullopt;
}

Result<void> authorize_operation(std::span<const Grant> grants, std::string_view window_label,
                                 bool own_page, std::string_view operation) {
  const std::optional<std::string_view> group = operation_group(operation);
  if (!group) return fail("Command " + std::string(operation) + " not found");
  // The page's origin counts before any grant, so a foreign page in a granted window is still
  // refused, and the message gives that reason rather than a missing grant.
  if (!own_page || !grants_group(grants, *group, window_label)) {
    return fail(std::string(operation) + " not allowed on window '" + std::string(window_label) +
                "': " + (own_page ? "no grant of " + std::string(*group) : "not an application page"));
  }
  return success();
}

}  // namespace corvel::shell
