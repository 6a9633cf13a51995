// Chat conversations and messages on a real database file.
#include <gtest/gtest.h>

#include "history_fixture.h"

namespace corvel::test {
namespace {

using history::ChatConversation;
using history::ChatMessage;

// Drives conversations and messages through the database interface and uses a raw connection where
// a test must plant a row, block a statement or count rows directly. The helpers create a
// conversation whose creation and update times are equal, add a user message, and join the listed
// ids into one string, so that a whole order can be compared at once, as in "c2,c1". Adding a
// message also updates its conversation, and several tests rest on that link.
class ChatQueriesTest : public HistoryDbTest {
 protected:
  void create(const std::string& id, const std::string& created_at) {
    auto created = db->create_conversation(ChatConversation{id, "Title " + id, "llm-1", created_at, created_at});
    ASSERT_TRUE(created) << created.error();
  }

  Result<std::int64_t> add(const std::string& conversation, const std::string& content,
                           const std::string& created_at) {
    // The 0 is only a placeholder: the database assigns the id, and the result carries it back.
    return db->add_chat_message(ChatMessage{0, conversation, "user", content, created_at, std::nullopt});
  }

  std::string listed_ids() {
    auto list = db->list_conversations(50, 0);
    EXPECT_TRUE(list) << list.error();
    std::string ids;
    // A failed listing is reported above and then read as an empty list, so the failed result is
    // never dereferenced.
    for (const auto& summary : list ? *list : std::vector<history::ChatConversationSummary>{}) {
      ids += (ids.empty() ? "" : ",") + summary.id;
    }
    return ids;
  }
};

TEST_F(ChatQueriesTest, NewConversationIsListedWithEmptyPreviewAndItsCreationTime) {
  create("c1", "2026-01-01T00:00:00Z");
  auto list = db->list_conversations();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].title, "Title c1");
  EXPECT_EQ((*list)[0].model_id, "llm-1");
  EXPECT_EQ((*list)[0].updated_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*list)[0].preview_text, "");

  auto full = db->get_conversation("c1");
  // Two layers: the outer result tells whether the query worked, the inner one whether the
  // conversation exists.
  ASSERT_TRUE(full && *full);
  EXPECT_TRUE((*full)->messages.empty());
  EXPECT_EQ((*full)->conversation.created_at, "2026-01-01T00:00:00Z");
}

TEST_F(ChatQueriesTest, ANewMessageMovesItsConversationToTheTopWithAWholePreview) {
  create("c1", "2026-01-01T00:00:00Z");
  create("c2", "2026-01-02T00:00:00Z");
  EXPECT_EQ(listed_ids(), "c2,c1");

  // Long enough to show that the preview is the full text of the latest message and is not
  // shortened.
  const std::string long_reply(500, 'x');
  ASSERT_TRUE(add("c1", "question", "2026-01-03T00:00:00Z"));
  ASSERT_TRUE(add("c1", long_reply, "2026-01-03T00:00:01Z"));
  EXPECT_EQ(listed_ids(), "c1,c2");
  auto list = db->list_conversations();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].preview_text, long_reply);
  EXPECT_EQ((*list)[0].updated_at, "2026-01-03T00:00:01Z");
}

TEST_F(ChatQueriesTest, MessagesComeBackInTheOrderAddedWhateverTheirTimes) {
  create("c1", "t0");
  auto first = add("c1", "first", "2026-05-01T00:00:00Z");
  ASSERT_TRUE(first);
  // This message is dated six years before the first one. It still comes second, and the
  // conversation's update time follows it back to 2020, because the time of the last added message
  // is taken as it is.
  ASSERT_TRUE(db->add_chat_message(
      ChatMessage{0, "c1", "assistant", "second", "2020-01-01T00:00:00Z", R"({"tokens":3})"}));
  auto full = db->get_conversation("c1");
  ASSERT_TRUE(full && *full);
  const auto& messages = (*full)->messages;
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].id, *first);
  EXPECT_EQ(messages[0].content, "first");
  EXPECT_FALSE(messages[0].metadata);
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].metadata, R"({"tokens":3})");
  EXPECT_EQ((*full)->conversation.updated_at, "2020-01-01T00:00:00Z");
}

TEST_F(ChatQueriesTest, UnreadableMessageRowIsSkipped) {
  create("c1", "t0");
  ASSERT_TRUE(add("c1", "readable", "t1"));
  // SQLite keeps a blob as a blob even in a text column, so this row cannot be read as text. It
  // must drop out without failing the whole conversation.
  raw().exec("INSERT INTO chat_messages (conversation_id, role, content, created_at) "
             "VALUES ('c1', 'user', X'00ff', 't2')");
  ASSERT_TRUE(add("c1", "also readable", "t3"));
  auto full = db->get_conversation("c1");
  ASSERT_TRUE(full && *full);
  ASSERT_EQ((*full)->messages.size(), 2u);
  EXPECT_EQ((*full)->messages[1].content, "also readable");
}

TEST_F(ChatQueriesTest, MessageAndTimestampAreStoredTogetherOrNotAtAll) {
  auto orphan = add("missing", "hello", "t1");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "Failed to add message: FOREIGN KEY constraint failed");

  create("c1", "t0");
  // The trigger lets the message insert succeed and stops the update that follows. The count of 0
  // below then proves that the insert was rolled back with it.
  raw().exec("CREATE TRIGGER refuse BEFORE UPDATE ON chat_conversations "
             "BEGIN SELECT RAISE(ABORT, 'update refused'); END");
  auto refused = add("c1", "hello", "t1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to update conversation timestamp: update refused");
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM chat_messages"), "0");
}

TEST_F(ChatQueriesTest, ATitleIsReplacedOnlyWhileItIsUnchanged) {
  create("c1", "t0");
  ASSERT_TRUE(db->update_conversation_title("c1", "New Chat"));
  auto replaced = db->replace_conversation_title("c1", "New Chat", "Generated");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  // The title is now "Generated", so the expected old title no longer matches. That is a
  // successful call with the answer false, not an error, and a missing conversation gets the same
  // answer.
  auto again = db->replace_conversation_title("c1", "New Chat", "Second");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ((*db->get_conversation("c1"))->conversation.title, "Generated");
  EXPECT_FALSE(*db->replace_conversation_title("missing", "New Chat", "x"));
}

TEST_F(ChatQueriesTest, RenameAndDelete) {
  create("c1", "t0");
  ASSERT_TRUE(add("c1", "hello", "t1"));
  ASSERT_TRUE(db->update_conversation_title("c1", "Renamed"));
  EXPECT_EQ((*db->get_conversation("c1"))->conversation.title, "Renamed");
  // Renaming a missing conversation succeeds, as does deleting one a second time at the end of
  // this test.
  EXPECT_TRUE(db->update_conversation_title("missing", "x"));

  ASSERT_TRUE(db->delete_conversation("c1"));
  auto gone = db->get_conversation("c1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // The messages go with their conversation; no separate delete is made for them.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM chat_messages"), "0");
  EXPECT_TRUE(db->delete_conversation("c1"));
}

TEST_F(ChatQueriesTest, ListHoldsTheFiftyMostRecentlyUpdated) {
  for (int n = 0; n < 55; ++n) {
    char created[32];
    // The times are compared as text, so the seconds need two digits: unpadded, "9" would sort
    // after "10". With n from 0 to 54 the newest fifty are c54 down to c5, and c0 to c4 fall off
    // the list.
    std::snprintf(created, sizeof created, "2026-01-01T00:00:%02dZ", n);
    create("c" + std::to_string(n), created);
  }
  auto list = db->list_conversations(50, 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->front().id, "c54");
  EXPECT_EQ(list->back().id, "c5");
}

}  // namespace
}  // namespace corvel::test
