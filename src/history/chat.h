#pragma once
// The chat types of the history store. Times are RFC 3339 text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::history {

struct ChatMessage {
  std::int64_t id = 0;  // gives the order of a conversation; not used when storing
  std::string conversation_id;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string created_at;
  std::optional<std::string> metadata;  // JSON text of the chat's extra data
};

// A conversation row as stored; never sent to the pages.
struct ChatConversation {
  std::string id;
  std::string title;
  std::string model_id;
  std::string created_at;
  std::string updated_at;  // created-at text of the message added last
};

struct ChatConversationFull {
  ChatConversation conversation;
  std::vector<ChatMessage> messages;  // in the order they were added
};

struct ChatConversationSummary {
  std::string id;
  std::string title;
  std::string model_id;
  std::string updated_at;
  std::string preview_text;  // content of the message added last, whole
};

}  // namespace corvel::history
