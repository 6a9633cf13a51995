#pragma once
// The one command handler the shell calls for every page call. Sync commands run on the calling
// (main) thread; async ones run as a pooled task and the handler returns at once. Holds no state
// of its own beyond the table and what a command receives.
#include "app/command_table.h"
#include "shell/shell.h"

namespace corvel::app {

class Dispatcher {
 public:
  // Everything referenced must outlive every task the dispatcher starts.
  Dispatcher(CommandTable table, shell::AppHandle& app, AppState& state,
             const support::Paths& paths, const support::BuildSettings& settings);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // False for a name outside the table (compared byte for byte): the shell rejects the call.
  bool handle(shell::CommandCall& call);

  // handle() as the shell's handler type.
  shell::CommandHandler handler();

  const support::Paths& paths() const { return paths_; }
  const support::BuildSettings& settings() const { return settings_; }

 private:
  shell::CommandResult execute(const CommandSpec& row, const Json& arguments);

  CommandTable table_;
  shell::AppHandle& app_;
  AppState& state_;
  const support::Paths& paths_;
  const support::BuildSettings& settings_;
};

}  // namespace corvel::app
