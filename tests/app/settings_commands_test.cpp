/*
 * Calls application commands by name through the test shell with JSON arguments, then reads the
 * application state or the history store to see what they changed. Both command tables are bound
 * before a test body runs, so a test can name a command from either. A successful command here
 * answers null, so the stored value is the evidence that it worked.
 */
#include <gtest/gtest.h>

#include "app/command_fixture.h"
#include "history/history_db.h"
#include "support/temp_folder.h"
#include "support/time.h"

namespace corvel::app {
namespace {

class SettingsCommands : public test::CommandFixture {
 protected:
  void SetUp() override {
    start([](CommandTable& table) {
      bind_dictation_commands(table);
      bind_llm_commands(table);
    });
  }
};

TEST_F(SettingsCommands, EachSwitchStoresItsValueAndAnswersNull) {
  const struct {
    const char* command;
    // A pointer to member lets one loop check different fields: `state_.*s.field` picks this row's
    // field in the live state. The review_countdown row expects true at first, sends false and
    // expects false to be stored.
    Shared<bool> AppState::*field;
    bool initial;
  } switches[] = {
      {"set_review_countdown", &AppState::review_countdown, true},
      {"set_dictation_auto_save", &AppState::dictation_auto_save, false},
      {"set_remove_hesitations", &AppState::remove_hesitations, false},
      {"set_auto_copy_clipboard", &AppState::auto_copy_clipboard, true},
  };
  for (const auto& s : switches) {
    EXPECT_EQ((state_.*s.field)->get(), s.initial) << s.command;
    auto reply = shell_.call("main", s.command, Json{{"enabled", !s.initial}});
    ASSERT_TRUE(reply.ok()) << s.command << ": " << reply.error();
    EXPECT_TRUE(reply->is_null()) << s.command;
    EXPECT_EQ((state_.*s.field)->get(), !s.initial) << s.command;
    // A string where a boolean belongs has to be refused, not converted.
    EXPECT_FALSE(shell_.call("main", s.command, Json{{"enabled", "yes"}}).ok()) << s.command;
  }
}

TEST_F(SettingsCommands, CurrentLanguageIsReplaced) {
  EXPECT_EQ(state_.current_language->get(), "traditional_chinese");
  auto reply = shell_.call("main", "set_current_language", Json{{"language", "english"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(state_.current_language->get(), "english");
}

TEST_F(SettingsCommands, NewChatConversationIsStoredWithOneCreationTime) {
  auto reply = shell_.call("main", "create_chat_conversation",
                           Json{{"id", "c1"}, {"title", "New Chat"}, {"modelId", "qwen3.5-4b-4bit"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  auto stored = state_.history->get_conversation("c1");
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((*stored)->conversation.title, "New Chat");
  EXPECT_EQ((*stored)->conversation.model_id, "qwen3.5-4b-4bit");
  // Equal values show that one timestamp served both fields; two readings of the clock could
  // differ.
  EXPECT_EQ((*stored)->conversation.created_at, (*stored)->conversation.updated_at);
  EXPECT_TRUE(support::parse_rfc3339((*stored)->conversation.created_at).has_value());

  // The id is already taken, so another title and model do not help. The check with rfind at
  // position 0 fixes the start of the message and leaves the text after it open.
  auto again = shell_.call("main", "create_chat_conversation",
                           Json{{"id", "c1"}, {"title", "Other"}, {"modelId", "m"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind("Failed to create conversation: ", 0), 0u) << again.error();
}

}  // namespace
}  // namespace corvel::app
