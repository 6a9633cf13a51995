#pragma once
// Chat with stored conversations: the user's message is stored (pasted images saved as files),
// then one background task streams the whole conversation to the local server, forwards the
// answer as "chat-token-update" events, stores it with its statistics and, after the first
// exchange of a conversation still called "New Chat", asks the model for a title.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "language_model/llm_events.h"
#include "runtime/task.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::language_model {

inline constexpr const char* kNewChatTitle = "New Chat";

struct ChatMessageArgs {
  std::string conversation_id;
  std::string content;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  bool tools_enabled = false;
  std::vector<std::string> images;  // data URLs or bare Base64; those kept go to the model as received
};

// An image of the message that its checks refused: left out of what is stored and sent.
struct LeftOutImage {
  std::size_t number;  // its position in the message's images, from 1
  std::string reason;
};

struct SentMessage {
  runtime::TaskHandle task;
  std::vector<LeftOutImage> left_out;
};

// Stores the user message and starts the stream task (whose handle tests may join; the title
// request runs at the end of the same task). An image its checks refuse is left out with its
// reason and the text is still sent; a message with no text whose images are all refused is
// refused whole, with their reasons joined by "; ", and nothing stored; with images, a conversation id that is not a lower-case UUID
// fails before anything is stored. Any thread: it waits only for
// the history store, never for the model, whose answer (minutes long at worst) streams on the
// task.
Result<SentMessage> send_chat_message(const LlmContext& context, ChatMessageArgs args);

// The one tool the model may be told of; nothing ever runs it.
Json tool_declaration();

}  // namespace corvel::language_model
