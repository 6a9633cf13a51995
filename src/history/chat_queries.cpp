// Chat conversations and their messages.
#include "history/history_db_state.h"
#include "history/query_helpers.h"

namespace corvel::history {
namespace {

using sqlite::Connection;
using sqlite::Row;

// Stands in only when the caller gives no limit. A given value reaches SQLite unchanged, where a
// negative LIMIT means no limit.
constexpr std::int64_t kDefaultConversationLimit = 50;

// Keeps two outcomes apart: an error means the read failed, an empty optional means no row has
// this id. get_conversation relies on that to answer "not stored" without an error.
Result<std::optional<ChatConversation>> read_conversation_row(Connection& db,
                                                              const std::string& id) {
  constexpr const char* kFailure = "Failed to get conversation: ";
  auto query = db.query(
      "SELECT id, title, model_id, created_at, updated_at FROM chat_conversations WHERE id = ?1");
  if (!query) return failed(kFailure, query.error());
  if (auto bound = query->bind(id); !bound) return failed(kFailure, bound.error());
  auto has_row = query->step();
  if (!has_row) return failed(kFailure, has_row.error());
  if (!*has_row) return std::optional<ChatConversation>();
  Row row(*query);
  ChatConversation conversation{row.text(0), row.text(1), row.text(2), row.text(3), row.text(4)};
  // The column reads above hand back plain values, so a failed one shows only in the row's status;
  // check it before the conversation is used.
  if (auto read = row.status(); !read) return failed(kFailure, read.error());
  return std::optional<ChatConversation>(std::move(conversation));
}

// One unreadable message row never fails the read: it is skipped, and a failing step ends
// the list with what was read so far.
Result<std::vector<ChatMessage>> read_messages_of(Connection& db,
                                                  const std::string& conversation_id) {
  // The column order here is what the numbered reads below rely on; change both together. Sorting
  // by id, not by created_at, keeps the order in which messages were added even when their times
  // are equal or out of order.
  auto query = db.query(
      "SELECT id, conversation_id, role, content, created_at, metadata FROM chat_messages "
      "WHERE conversation_id = ?1 ORDER BY id ASC");
  if (!query) return failed("Failed to prepare messages query: ", query.error());
  if (auto bound = query->bind(conversation_id); !bound) {
    return failed("Failed to query messages: ", bound.error());
  }
  std::vector<ChatMessage> messages;
  // The condition is false both at the end of the rows and on a failed step, so a failure here
  // ends the loop without becoming an error.
  for (auto has_row = query->step(); has_row && *has_row; has_row = query->step()) {
    Row row(*query);
    ChatMessage message{row.int64(0), row.text(1), row.text(2),
                        row.text(3),  row.text(4), row.optional_text(5)};
    if (row.status()) messages.push_back(std::move(message));
  }
  return messages;
}

}  // namespace

Result<void> HistoryDb::create_conversation(const ChatConversation& conversation) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to create conversation: ",
                         "INSERT INTO chat_conversations (id, title, model_id, created_at, "
                         "updated_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                         conversation.id, conversation.title, conversation.model_id,
                         conversation.created_at, conversation.updated_at);
  });
}

// Returns one page of summaries: limit 10 with offset 20 gives the 21st to 30th most recently
// updated conversations.
Result<std::vector<ChatConversationSummary>> HistoryDb::list_conversations(
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::vector<ChatConversationSummary>> {
    // The inner SELECT runs per conversation and takes the content of its highest message id: with
    // messages 4 and 9 the preview is that of 9. A conversation without messages yields NULL
    // there, which COALESCE turns into an empty text, so it still appears in the list.
    auto query = db.query(
        "SELECT c.id, c.title, c.model_id, c.updated_at, "
        "COALESCE((SELECT content FROM chat_messages WHERE conversation_id = c.id "
        "ORDER BY id DESC LIMIT 1), '') as preview FROM chat_conversations c "
        "ORDER BY c.updated_at DESC LIMIT ?1 OFFSET ?2");
    if (!query) return failed("Failed to prepare query: ", query.error());
    if (auto bound = query->bind(limit.value_or(kDefaultConversationLimit), offset.value_or(0));
        !bound) {
      return failed("Failed to query conversations: ", bound.error());
    }
    return collect_rows<ChatConversationSummary>(*query, "Failed to read row: ", [](Row& row) {
      return ChatConversationSummary{row.text(0), row.text(1), row.text(2), row.text(3),
                                     row.text(4)};
    });
  });
}

Result<std::optional<ChatConversationFull>> HistoryDb::get_conversation(const std::string& id) {
  // Both reads happen under one hold of the lock, so no other method of this handle can add a
  // message or delete the conversation between them.
  return with_connection(*state_, [&](Connection& db) -> Result<std::optional<ChatConversationFull>> {
    auto conversation = read_conversation_row(db, id);
    if (!conversation) return std::move(conversation).take_error();
    // An id that is not stored ends here as an empty optional, before the messages are queried.
    if (!*conversation) return std::optional<ChatConversationFull>();
    auto messages = read_messages_of(db, id);
    if (!messages) return std::move(messages).take_error();
    // The first dereference opens the Result, the second the optional; both were checked above.
    return std::optional<ChatConversationFull>(
        ChatConversationFull{std::move(**conversation), std::move(*messages)});
  });
}

Result<std::int64_t> HistoryDb::add_chat_message(const ChatMessage& message) {
  return with_connection(*state_, [&](Connection& db) -> Result<std::int64_t> {
    constexpr const char* kFailure = "Failed to add message: ";
    // The insert and the timestamp update share this transaction. Each failure below returns
    // before the commit, so a message is not kept without its conversation's new time.
    auto transaction = sqlite::Transaction::begin(db);
    if (!transaction) return failed(kFailure, transaction.error());
    if (auto inserted = run_statement(
            db, kFailure,
            "INSERT INTO chat_messages (conversation_id, role, content, created_at, metadata) "
            "VALUES (?1, ?2, ?3, ?4, ?5)",
            message.conversation_id, message.role, message.content, message.created_at,
            message.metadata);
        !inserted) {
      return std::move(inserted).take_error();
    }
    // Read while the lock is still held and before any other insert on this connection, which
    // would replace the value. The UPDATE that follows does not change it.
    const std::int64_t id = db.last_insert_rowid();
    constexpr const char* kTimestampFailure = "Failed to update conversation timestamp: ";
    // Overwrites updated_at without comparing, so a message with an earlier created_at moves the
    // conversation back in the list.
    if (auto updated = run_statement(db, kTimestampFailure,
                                     "UPDATE chat_conversations SET updated_at = ?1 WHERE id = ?2",
                                     message.created_at, message.conversation_id);
        !updated) {
      return std::move(updated).take_error();
    }
    // The id is returned only once the commit has succeeded; a failed commit carries the timestamp
    // step's error text.
    if (auto committed = commit(*transaction, kTimestampFailure); !committed) {
      return std::move(committed).take_error();
    }
    return id;
  });
}

// The statement sets the title alone and leaves updated_at as it is, so a rename does not move the
// conversation in the list.
Result<void> HistoryDb::update_conversation_title(const std::string& id, const std::string& title) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to update title: ",
                         "UPDATE chat_conversations SET title = ?1 WHERE id = ?2", title, id);
  });
}

// The comparison with `current` is part of the UPDATE itself, so there is no gap between check and
// write. If `current` is "New chat" but the row already says "Trip", no row matches, the title
// stays "Trip" and the result is false.
Result<bool> HistoryDb::replace_conversation_title(const std::string& id,
                                                   const std::string& current,
                                                   const std::string& title) {
  return with_connection(*state_, [&](Connection& db) -> Result<bool> {
    auto updated = run_statement(db, "Failed to update title: ",
                                 "UPDATE chat_conversations SET title = ?1 WHERE id = ?2 AND title = ?3",
                                 title, id, current);
    if (!updated) return std::move(updated).take_error();
    // Must follow the UPDATE directly under the same lock, since it counts the rows of the latest
    // statement. SQLite counts matched rows, so setting a title equal to `current` still gives
    // true.
    return db.changes() > 0;
  });
}

// The statement itself names only the conversation's row; anything that happens to its messages
// has to come from the schema.
Result<void> HistoryDb::delete_conversation(const std::string& id) {
  return with_connection(*state_, [&](Connection& db) {
    return run_statement(db, "Failed to delete conversation: ",
                         "DELETE FROM chat_conversations WHERE id = ?1", id);
  });
}

}  // namespace corvel::history
