/*
 * Runs commands end to end through a headless shell: a test binds handlers into a standard table,
 * start() moves that table into a dispatcher and installs its handler, and shell_.call then
 * returns the reply. The tests cover which thread a handler runs on, what reaches the caller for
 * results and failures, and which calls end before a handler runs. Handlers must be bound before
 * start(), because the dispatcher owns the table afterwards.
 */
#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/commands/bindings.h"
#include "app/stand_in_state.h"
#include "support/temp_folder.h"
#include "shell/headless_shell.h"
#include "support/build_settings.h"
#include "support/paths.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;

class Dispatch : public testing::Test {
 protected:
  // Binds nothing beyond what the test binds, then installs the dispatcher in the shell.
  void start() {
    // The table is moved out here, so a later bind on table_ would not reach the dispatcher, and
    // start() is meant to run once per test.
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table_), shell_, state_, paths_,
                                               support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
  }

  // Learns the main thread's id by running a task there and blocking until it has answered.
  // Capturing the local promise by reference works because get() waits for the task; called on the
  // main thread itself, it could wait for a task that cannot start.
  std::thread::id loop_thread() {
    std::promise<std::thread::id> id;
    shell_.run_on_main([&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }

  // Declaration order matters: paths_ is built from root_, and dispatcher_ comes last so that it
  // is destroyed before the shell and state it was given.
  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  shell::HeadlessShell shell_;
  AppState state_ = test::make_state();
  CommandTable table_ = CommandTable::standard();
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(Dispatch, SyncCommandRunsOnTheMainThreadAsyncOnAnother) {
  std::thread::id sync_thread, async_thread;
  table_.bind("get_cache_directory", [&](CommandContext&, const CommandArgs&) -> Result<Json> {
    sync_thread = std::this_thread::get_id();
    return Json("/cache");
  });
  table_.bind("get_model_status", [&](CommandContext&, const CommandArgs&) -> Result<Json> {
    async_thread = std::this_thread::get_id();
    return Json::array();
  });
  start();
  ASSERT_TRUE(shell_.call("main", "get_cache_directory", Json::object()).ok());
  ASSERT_TRUE(shell_.call("main", "get_model_status", Json::object()).ok());
  std::thread::id main_thread = loop_thread();
  EXPECT_EQ(sync_thread, main_thread);
  EXPECT_NE(async_thread, main_thread);
}

// The benchmarks' yardstick of the bridge: the same answer as the command it stands beside.
TEST_F(Dispatch, TheAutomationFloorAnswersTheTextItWasLastGiven) {
  bind_automation_commands(table_);
  start();
  // With a text the command stores it and answers null; without one it answers the stored text as
  // parsed JSON, so the string given here comes back as an array.
  auto given = shell_.call("main", "automation_reply_floor", Json{{"text", R"([{"id":"a","n":1.5}])"}});
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_TRUE(given->is_null());
  auto answered = shell_.call("main", "automation_reply_floor", Json::object());
  ASSERT_TRUE(answered.ok()) << answered.error();
  EXPECT_EQ(*answered, (Json::array({Json{{"id", "a"}, {"n", 1.5}}})));
}

TEST_F(Dispatch, SlowAsyncCommandDoesNotDelayASyncCallAfterIt) {
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  table_.bind("download_model", [&](CommandContext&, const CommandArgs& args) -> Result<Json> {
    started.set_value();
    released.wait();
    return Json("/models/" + args.string("modelId"));
  });
  table_.bind("get_cache_directory",
              [](CommandContext&, const CommandArgs&) -> Result<Json> { return Json("/cache"); });
  start();
  // The call blocks until its reply arrives, so it needs a thread of its own while the test makes
  // the second call.
  auto slow = std::async(std::launch::async, [&] {
    return shell_.call("main", "download_model", Json{{"modelId", "m"}});
  });
  // Waits until the slow handler is really running; otherwise the quick call might be served
  // before it and prove nothing.
  started.get_future().wait();
  // Were the slow command run on the main thread, this call could not be served until release.
  auto quick = shell_.call("main", "get_cache_directory", Json::object());
  // Released before any assertion on purpose. An ASSERT that returned earlier would destroy the
  // future from std::async, whose destructor waits for a handler that nobody would release.
  release.set_value();
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ(*quick, "/cache");
  auto slow_reply = slow.get();
  ASSERT_TRUE(slow_reply.ok()) << slow_reply.error();
  EXPECT_EQ(*slow_reply, "/models/m");
}

TEST_F(Dispatch, NameThatDiffersInCaseOrBlankIsNotHandled) {
  bool ran = false;
  table_.bind("list_history_records", [&](CommandContext&, const CommandArgs&) -> Result<Json> {
    ran = true;
    return Json::array();
  });
  start();
  for (const char* name : {"List_history_records", "list_history_records "}) {
    // A refused call must return false without answering, so the reply callback fails the test if
    // it is ever run.
    shell::CommandCall call{name, Json::object(), "main", [](shell::CommandResult) { FAIL(); }};
    EXPECT_FALSE(dispatcher_->handle(call)) << name;
    EXPECT_FALSE(shell_.call("main", name, Json::object()).ok()) << name;
  }
  EXPECT_FALSE(ran);
}

TEST_F(Dispatch, OperationFailureTextArrivesUnchanged) {
  table_.bind("submit_user_feedback", [](CommandContext&, const CommandArgs&) -> Result<void> {
    return fail("Description is required");
  });
  start();
  // The blank description is still a string, so it passes the argument check and the failure comes
  // from the handler, with no prefix added.
  auto reply = shell_.call("main", "submit_user_feedback",
                           Json{{"feedbackType", "bug_report"}, {"description", "  "}});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Description is required");
}

TEST_F(Dispatch, CommandThatReturnsNothingAnswersNull) {
  table_.bind("set_review_countdown", [](CommandContext& context, const CommandArgs& args) {
    // The handler changes the countdown through its context, and the check on state_ below shows
    // that both reach the same object.
    context.state.review_countdown->set(args.boolean("enabled"));
    return success();
  });
  start();
  auto reply = shell_.call("main", "set_review_countdown", Json{{"enabled", false}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_FALSE(state_.review_countdown->get());
}

TEST_F(Dispatch, ArgumentErrorEndsTheCallBeforeTheOperation) {
  bool ran = false;
  table_.bind("list_history_records", [&](CommandContext&, const CommandArgs&) -> Result<Json> {
    ran = true;
    return Json::array();
  });
  start();
  auto reply = shell_.call("main", "list_history_records", Json{{"limit", "20"}});
  ASSERT_FALSE(reply.ok());
  // rfind with position 0 tests for a prefix only; the full wording is checked with the argument
  // cases of the command table.
  EXPECT_EQ(reply.error().rfind("invalid args `limit` for command `list_history_records`: ", 0), 0u)
      << reply.error();
  EXPECT_FALSE(ran);
}

TEST_F(Dispatch, UnboundCommandSaysItIsNotAvailable) {
  start();
  // Both names are in the standard table but have no handler here. That gives an error reply,
  // unlike an unknown name, which the dispatcher declines to handle.
  for (const char* name : {"get_history_count", "stop_streaming"}) {
    auto reply = shell_.call("main", name, Json::object());
    ASSERT_FALSE(reply.ok()) << name;
    EXPECT_EQ(reply.error(), std::string("Command ") + name + " is not available in this build");
  }
}

}  // namespace
}  // namespace corvel::app
