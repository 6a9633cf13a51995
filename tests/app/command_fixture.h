#pragma once
// A dispatcher over the standard command table with some commands bound, answering calls the
// headless shell makes, in a folder tree of its own.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "history/history_db.h"
#include "shell/headless_shell.h"
#include "support/build_settings.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::test {

class CommandFixture : public testing::Test {
 protected:
  enum class History { none, opened };

  // Binds what `bind` binds, with a history database file under the tree when asked for, and
  // the given service manager (by default one whose PID file is in the user's data folder).
  void start(const std::function<void(app::CommandTable&)>& bind, History history = History::opened,
             std::shared_ptr<service::ServiceManager> service = nullptr) {
    if (history == History::opened) {
      auto opened = history::HistoryDb::open(paths_);
      ASSERT_TRUE(opened.ok()) << opened.error();
      state_ = make_state(*opened, {}, std::move(service));
    } else {
      state_ = make_state(nullptr, {}, std::move(service));
    }
    app::CommandTable table = app::CommandTable::standard();
    bind(table);
    dispatcher_ = std::make_unique<app::Dispatcher>(std::move(table), shell_, state_, paths_,
                                               support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
  }

  TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  shell::HeadlessShell shell_;
  app::AppState state_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace corvel::test
