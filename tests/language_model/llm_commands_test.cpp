// The language-model commands as a page calls them, through the command table and dispatcher.
#include <gtest/gtest.h>

#include "app/command_fixture.h"
#include "history/history_db.h"
#include "history/history_fixture.h"
#include "models/model_folders.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;

// No test here starts a server, so an accepted command still runs its background work and reaches
// a known ending, "Service not running". Replies and events are checked apart: the reply covers
// the call itself, the event covers the work.
class LlmCommands : public test::CommandFixture {
 protected:
  void SetUp() override {
    start([](CommandTable& table) { bind_llm_commands(table); });
    // The marker makes the model count as downloaded. Without it process_record would refuse the
    // call in its reply and no closing event would follow.
    test::write_file(models::get_cache_dir(paths_) / "qwen3.5-4b-4bit" / ".download_complete");
  }
};

// With no server running the work fails in the background; the page still gets its ending.
TEST_F(LlmCommands, ProcessRecordAnswersAtOnceAndEndsWithAClosingEvent) {
  const std::string id = test::record_id(1);
  ASSERT_TRUE(state_.history->create_record(test::sample_record(id), {}));
  auto reply = shell_.call("main", "process_record", Json{{"recordId", id}, {"mode", "refine"}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  // The event comes from background work, so the test waits up to 10 seconds; the ASSERT keeps the
  // next check from reading an empty result.
  const auto closing = shell_.wait_for_event("process-update", 10s);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->payload, (Json{{"recordId", id}, {"mode", "refine"}, {"token", ""},
                                    {"done", true}, {"fullText", nullptr}, {"error", "Service not running"}}));

  // An unknown record is found out before any background work, so the error arrives in the reply
  // itself.
  auto missing = shell_.call("main", "process_record", Json{{"recordId", "nope"}, {"mode", "refine"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Record not found: nope");
}

TEST_F(LlmCommands, SendChatMessageStoresTheMessageAndReportsTheFailedStream) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(state_.history->create_conversation(
      {id, "New Chat", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}));
  auto reply = shell_.call("main", "send_chat_message",
                           Json{{"conversationId", id}, {"content", "Hi"}, {"maxTokens", 10},
                                {"temperature", 0.2}, {"toolsEnabled", true}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_TRUE(reply->is_null());
  const auto closing = shell_.wait_for_event("chat-token-update", 10s);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->payload["done"], true);
  EXPECT_EQ(closing->payload["error"], "Service not running");
  // The one stored message is the sent one: a failed stream neither removes it nor adds an answer.
  EXPECT_EQ(state_.history->get_conversation(id).value()->messages.size(), 1u);
}

// The page learns which images were left out and why, to show it with the message.
TEST_F(LlmCommands, SendChatMessageAnswersTheImagesLeftOutWithTheirReasons) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(state_.history->create_conversation(
      {id, "New Chat", "m", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"}));
  // A PNG's signature, and text labelled as an image.
  const Json images{"data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,aGVsbG8="};
  // Both images carry the same PNG label, so the different outcomes come from checking their
  // content. Numbers count from 1, which makes the second one image 2.
  auto reply = shell_.call("main", "send_chat_message",
                           Json{{"conversationId", id}, {"content", "Hi"}, {"images", images}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (Json::array({Json{{"image", 2},
                                       {"reason", "Image 2 is not a PNG, JPEG, GIF or WebP image"}}})));
  ASSERT_TRUE(shell_.wait_for_event("chat-token-update", 10s));
  const auto stored = state_.history->get_conversation(id).value()->messages;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "Hi");
  // Two images were sent and one refused, so one path is kept with the message.
  EXPECT_EQ(Json::parse(stored[0].metadata.value()).at("imagePaths").size(), 1u);
}

TEST_F(LlmCommands, SendChatMessageArgumentsOutsideTheirFormAreRefused) {
  struct Case {
    Json extra;
    std::string error;
  };
  // A u32 ends at 4294967295, so 4294967296 is the first value too large and -1 the first too
  // small.
  const std::vector<Case> cases = {
      {Json{{"maxTokens", -1}},
       "invalid args `maxTokens` for command `send_chat_message`: invalid value: integer `-1`, "
       "expected u32"},
      {Json{{"maxTokens", 4294967296}},
       "invalid args `maxTokens` for command `send_chat_message`: invalid value: integer "
       "`4294967296`, expected u32"},
      {Json{{"images", {1}}},
       "invalid args `images` for command `send_chat_message`: invalid type: number `1`, expected "
       "a string"},
  };
  for (const auto& c : cases) {
    Json arguments{{"conversationId", "c"}, {"content", "hi"}};
    // The extra argument is added to an otherwise well-formed set, so the error can be traced to
    // that argument.
    for (const auto& [key, value] : c.extra.items()) arguments[key] = value;
    auto reply = shell_.call("main", "send_chat_message", arguments);
    ASSERT_FALSE(reply.ok()) << c.extra.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
  // Refusal comes while the arguments are read, before a run could send its closing event.
  EXPECT_TRUE(shell_.events().empty());
}

}  // namespace
}  // namespace corvel::app
