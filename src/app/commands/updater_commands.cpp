#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "updater/update_manager.h"

namespace corvel::app {

// Downloading and installing updates come with the updater's own work; until then those two
// commands answer that they are not available.
void bind_updater_commands(CommandTable& table) {
  table.bind("check_for_updates", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    auto newer = context.state.updater->check_for_updates(context.app, /*silent=*/false);
    if (!newer) return std::move(newer).take_error();
    return Json(*newer);
  });
}

}  // namespace corvel::app
