/*
 * Binds the dictation commands and the settings that dictation reads. Flow commands build a fresh
 * flow context from the command context and hand it to the dictation code, while the setters only
 * store a value in the shared AppState. Nothing is captured from the state at binding time; each
 * handler reaches it through the context of its call.
 */
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "app/dictation_context.h"
#include "dictation/dictation_flow.h"
#include "dictation/dictation_manager.h"
#include "support/log.h"

namespace corvel::app {

namespace {

// The switches the pages push at start and on change; dictation and chunk refinement read them.
void bind_switch(CommandTable& table, const char* command, Shared<bool> AppState::*field,
                 const char* log_text) {
  // Captures a pointer to the member, not the switch itself, so binding needs no AppState.
  // log_text is kept as a bare pointer and must live as long as the table, which string literals
  // do.
  table.bind(command, [field, log_text](CommandContext& context,
                                        const CommandArgs& args) -> Result<void> {
    const bool enabled = args.boolean("enabled");
    (context.state.*field)->set(enabled);
    log::info(log::target::kLib, "{} set to {}", log_text, enabled);
    return success();
  });
}

// Called anew for each command, so nothing from an earlier call is carried over.
dictation::FlowContext flow(CommandContext& context) {
  return make_flow_context(context.app, context.state, context.paths, context.settings);
}

void bind_flow_commands(CommandTable& table) {
  table.bind("get_dictation_status", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    return dictation::to_json(context.state.dictation->get_status());
  });
  // The explicit VoidCommandHandler picks the overload that answers null on success and passes an
  // error on.
  table.bind("dictation_auto_inject", VoidCommandHandler([](CommandContext& context, const CommandArgs&) {
    return context.state.dictation->auto_inject(context.app);
  }));
  table.bind("cancel_dictation", VoidCommandHandler([](CommandContext& context, const CommandArgs&) {
    // No outcome is read from cancelling, so the handler reports success itself.
    dictation::cancel_dictation(flow(context));
    return success();
  }));
  table.bind("start_dictation", VoidCommandHandler([](CommandContext& context, const CommandArgs& args) {
    return dictation::start_dictation(
        flow(context), {args.string("modelId"), args.string("language"),
                        args.optional_string("deviceId"), args.optional_string("prompt")});
  }));
  table.bind("stop_dictation", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    auto text = dictation::stop_dictation(flow(context));
    // Must precede the dereference below: without a text there is only an error to return.
    if (!text) return std::move(text).take_error();
    return Json(*text);
  });
}

}  // namespace

void bind_dictation_commands(CommandTable& table) {
  bind_flow_commands(table);
  bind_switch(table, "set_auto_copy_clipboard", &AppState::auto_copy_clipboard, "Auto copy clipboard");
  bind_switch(table, "set_dictation_auto_save", &AppState::dictation_auto_save, "Dictation auto_save");
  bind_switch(table, "set_remove_hesitations", &AppState::remove_hesitations, "Remove hesitations");
  bind_switch(table, "set_review_countdown", &AppState::review_countdown, "Review countdown");
  table.bind("set_current_language", [](CommandContext& context,
                                        const CommandArgs& args) -> Result<void> {
    std::string language = args.string("language");
    // Logged before the move below, which leaves language without a dependable value.
    log::info(log::target::kLib, "Current language set to {}", language);
    context.state.current_language->set(std::move(language));
    return success();
  });
}

}  // namespace corvel::app
