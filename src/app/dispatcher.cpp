#include "app/dispatcher.h"

#include <fmt/format.h>

#include "runtime/task.h"

namespace corvel::app {

Dispatcher::Dispatcher(CommandTable table, shell::AppHandle& app, AppState& state,
                       const support::Paths& paths, const support::BuildSettings& settings)
    : table_(std::move(table)), app_(app), state_(state), paths_(paths), settings_(settings) {}

bool Dispatcher::handle(shell::CommandCall& call) {
  const CommandSpec* spec = table_.find(call.name);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync) {
    call.reply(execute(*spec, call.arguments));
    return true;
  }
  runtime::spawn_pooled(spec->name,
                        [this, spec, arguments = std::move(call.arguments),
                         reply = std::move(call.reply)] { reply(execute(*spec, arguments)); });
  return true;
}

shell::CommandHandler Dispatcher::handler() {
  return [this](shell::CommandCall& call) { return handle(call); };
}

Result<Json> Dispatcher::execute(const CommandSpec& spec, const Json& arguments) {
  auto args = read_arguments(spec, arguments);
  if (!args) return std::move(args).take_error();
  if (!spec.handler)
    return fail(fmt::format("Command {} is not available in this build", spec.name));
  CommandContext context{app_, state_, paths_, settings_};
  return spec.handler(context, *args);
}

}  // namespace corvel::app
