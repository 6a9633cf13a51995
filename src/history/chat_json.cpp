/*
 * Builds the JSON objects in which chat messages, whole conversations and list summaries leave the
 * store. The full form flattens the conversation's own fields to the top level and hands its
 * messages to to_json_array, which calls the message form for each.
 */
#include "history/json_forms.h"

namespace corvel::history {

Json to_json(const ChatMessage& message) {
  // The metadata goes out as a JSON string holding the stored text, not parsed into an object;
  // without metadata the key stays, with null.
  return Json{{"id", message.id},
              {"conversationId", message.conversation_id},
              {"role", message.role},
              {"content", message.content},
              {"createdAt", message.created_at},
              {"metadata", message.metadata ? Json(*message.metadata) : Json()}};
}

Json to_json(const ChatConversationFull& full) {
  const ChatConversation& conversation = full.conversation;
  return Json{{"id", conversation.id},
              {"title", conversation.title},
              {"modelId", conversation.model_id},
              {"createdAt", conversation.created_at},
              {"updatedAt", conversation.updated_at},
              {"messages", to_json_array(full.messages)}};
}

Json to_json(const ChatConversationSummary& summary) {
  return Json{{"id", summary.id},
              {"title", summary.title},
              {"modelId", summary.model_id},
              {"updatedAt", summary.updated_at},
              {"previewText", summary.preview_text}};
}

}  // namespace corvel::history
