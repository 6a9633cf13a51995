#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "support/log.h"

namespace corvel::app {

namespace {

constexpr const char* kLogTarget = "corvel_voice_lib";

// The switches the pages push at start and on change; dictation and chunk refinement read them.
void bind_switch(CommandTable& table, const char* command, Shared<bool> AppState::*field,
                 const char* log_text) {
  table.bind(command, [field, log_text](CommandContext& context,
                                        const CommandArgs& args) -> Result<void> {
    const bool enabled = args.boolean("enabled");
    (context.state.*field)->set(enabled);
    log::info(kLogTarget, "{} set to {}", log_text, enabled);
    return success();
  });
}

}  // namespace

// The dictation flow itself comes with its own work; until then its commands answer that they
// are not available.
void bind_dictation_commands(CommandTable& table) {
  bind_switch(table, "set_auto_copy_clipboard", &AppState::auto_copy_clipboard, "Auto copy clipboard");
  bind_switch(table, "set_dictation_auto_save", &AppState::dictation_auto_save, "Dictation auto_save");
  bind_switch(table, "set_remove_hesitations", &AppState::remove_hesitations, "Remove hesitations");
  bind_switch(table, "set_review_countdown", &AppState::review_countdown, "Review countdown");
  table.bind("set_current_language", [](CommandContext& context,
                                        const CommandArgs& args) -> Result<void> {
    std::string language = args.string("language");
    log::info(kLogTarget, "Current language set to {}", language);
    context.state.current_language->set(std::move(language));
    return success();
  });
}

}  // namespace corvel::app
