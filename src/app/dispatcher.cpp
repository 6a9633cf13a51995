/*
 * Looks commands up in the table and runs them on the calling thread or as a pooled task. Both
 * ways go through execute(), which reads the arguments before it looks for a handler. Its errors
 * travel by the same reply as results.
 */
#include "app/dispatcher.h"

#include <fmt/format.h>

#include "runtime/task.h"

namespace corvel::app {

Dispatcher::Dispatcher(CommandTable table, shell::AppHandle& app, AppState& state,
                       const support::Paths& paths, const support::BuildSettings& settings)
    : table_(std::move(table)), app_(app), state_(state), paths_(paths), settings_(settings) {}

bool Dispatcher::handle(shell::CommandCall& call) {
  const CommandSpec* row = table_.find(call.name);
  if (row == nullptr) return false;
  if (row->mode == Mode::Sync) {
    call.reply(execute(*row, call.arguments));
    return true;
  }
  // The task holds plain pointers to the dispatcher and the row; arguments and reply are moved in
  // because the call may be gone by then.
  runtime::spawn_pooled(row->name,
                        [this, row, arguments = std::move(call.arguments),
                         reply = std::move(call.reply)] { reply(execute(*row, arguments)); });
  return true;
}

shell::CommandHandler Dispatcher::handler() {
  return [this](shell::CommandCall& call) { return handle(call); };
}

shell::CommandResult Dispatcher::execute(const CommandSpec& row, const Json& arguments) {
  auto args = read_arguments(row, arguments);
  if (!args) return std::move(args).take_error();
  if (!row.handler)
    return fail(fmt::format("Command {} is not available in this build", row.name));
  CommandContext context{app_, state_, paths_, settings_};
  return row.handler(context, *args);
}

}  // namespace corvel::app
