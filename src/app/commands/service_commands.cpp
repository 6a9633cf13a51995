/*
 * Binds the commands that start, stop and query the model service and the language model it runs.
 * The two start commands pass through service_context, while the others call the state's service
 * directly or look in the cache folder. The state's current_model ties them together: the starts
 * receive it and stop_service clears it.
 */
#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "models/model_folders.h"
#include "service/orchestration.h"
#include "service/service_manager.h"
#include "support/build_settings.h"
#include "support/paths.h"

namespace corvel::app {

namespace {

// Dereferences the state's service and current_model, so both must exist before a command runs.
// The streaming commands build the same context by hand in their background task.
service::ServiceContext service_context(CommandContext& context) {
  return {context.app, *context.state.service, *context.state.current_model,
          models::get_cache_dir(context.paths), context.settings.mlx_audio_dev_path};
}

void bind_server_commands(CommandTable& table) {
  table.bind("start_service", VoidCommandHandler([](CommandContext& context, const CommandArgs& args) {
    return service::start_service_internal(service_context(context), args.string("modelId"),
                                           args.optional_string("language"));
  }));
  table.bind("stop_service", VoidCommandHandler([](CommandContext& context, const CommandArgs&) {
    // The outcome is held back so that current_model is cleared even when the stop fails; the
    // failure is still returned afterwards.
    auto stopped = context.state.service->stop();
    context.state.current_model->set(std::nullopt);
    return stopped;
  }));
  table.bind("get_service_status", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    return service::to_json(context.state.service->get_status());
  });
}

void bind_language_model_commands(CommandTable& table) {
  table.bind("start_chat_service", VoidCommandHandler([](CommandContext& context, const CommandArgs& args) {
    // The model id may be absent here, and the empty optional is passed on for start_chat_service
    // to deal with.
    return service::start_chat_service(service_context(context), args.optional_string("modelId"));
  }));
  table.bind("load_llm_model", VoidCommandHandler([](CommandContext& context, const CommandArgs& args) {
    return service::ensure_llm_loaded(*context.state.service, models::get_cache_dir(context.paths),
                                      args.string("modelId"));
  }));
  table.bind("unload_llm_model", VoidCommandHandler([](CommandContext& context, const CommandArgs&) {
    return context.state.service->unload_llm();
  }));
  table.bind("get_llm_status", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    return context.state.service->get_llm_status();
  });
  table.bind("check_llm_available", [](CommandContext& context, const CommandArgs&) -> Result<Json> {
    const auto llm = models::find_downloaded_llm(models::get_cache_dir(context.paths));
    // Answers with the id of the model found, or null when there is none. The second half of the
    // pair is not sent.
    return llm ? Json(llm->first.id) : Json(nullptr);
  });
}

}  // namespace

void bind_service_commands(CommandTable& table) {
  bind_server_commands(table);
  bind_language_model_commands(table);
}

}  // namespace corvel::app
