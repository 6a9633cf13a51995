/*
 * Sends audio commands by name through a headless shell and checks the JSON that comes back. The
 * fixture binds the commands into the standard table, gives the table to a dispatcher and installs
 * its handler in the shell, so a call passes from shell to dispatcher to command. Each case pairs
 * a command and its arguments with a check of the reply.
 */
#include <gtest/gtest.h>

#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "recorder/pulse_server.h"
#include "shell/headless_shell.h"
#include "support/temp_folder.h"
#include "support/build_settings.h"
#include "support/paths.h"

namespace corvel::app {
namespace {

using namespace recorder::testing;

// The audio commands as the pages call them, through the real command table and dispatcher.
class AudioCommands : public ::testing::Test {
 protected:
  AudioCommands() {
    CommandTable table = CommandTable::standard();
    // Must come before the table is moved into the dispatcher.
    bind_audio_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), shell_, state_, paths_, support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  shell::HeadlessShell shell_;
  AppState state_ = test::make_state();
  // Declared last, so it is destroyed before the shell, state and paths it was built with.
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(AudioCommands, EachCommandAnswersWithItsJsonForm) {
  SKIP_WITHOUT_PULSE();
  struct Case {
    const char* command;
    Json arguments;
    std::function<void(const Json&)> check;
  };
  // Captures by copy, because the parameter is gone when the check runs.
  auto is = [](Json expected) { return [expected](const Json& reply) { EXPECT_EQ(reply, expected); }; };
  // Either value passes; only the type is pinned.
  auto is_boolean = [](const Json& reply) { EXPECT_TRUE(reply.is_boolean()) << reply.dump(); };
  const Case cases[] = {
      {"get_audio_input_devices", Json::object(),
       [](const Json& reply) {
         ASSERT_TRUE(reply.is_array());
         // One element must equal the whole object, but other devices may be listed beside it.
         EXPECT_NE(std::find(reply.begin(), reply.end(),
                             Json::parse(R"({"id":"corvel_mic","name":"Virtual Microphone","isDefault":true})")),
                   reply.end())
             << reply.dump();
       }},
      {"check_all_permissions", Json::object(),
       [](const Json& reply) {
         ASSERT_TRUE(reply.is_object());
         EXPECT_EQ(reply.begin().key(), "accessibility");
         EXPECT_EQ(reply.at("microphone"), "granted");
       }},
      {"check_microphone_permission", Json::object(), is("granted")},
      {"request_microphone_permission", Json::object(), is("granted")},
      {"check_screen_recording_permission", Json::object(), is(true)},
      {"request_screen_recording_permission", Json::object(), is(true)},
      {"check_dictation_permissions", Json::object(), is_boolean},
      {"request_dictation_permissions", Json::object(), is_boolean},
      {"open_system_preferences", Json{{"pane", "microphone"}}, is(nullptr)},
      {"open_system_preferences", Json{{"pane", "Microphone"}}, is(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = shell_.call("main", c.command, c.arguments);
    // A failed call ends the test here, before the reply is dereferenced; a failed ASSERT inside a
    // check only leaves that lambda, and the loop goes on.
    ASSERT_TRUE(reply.ok()) << reply.error();
    c.check(*reply);
  }
}

}  // namespace
}  // namespace corvel::app
