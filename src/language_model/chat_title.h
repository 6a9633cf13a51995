#pragma once
// The automatic title of a conversation after its first exchange.
#include <string>
#include <string_view>

#include "language_model/llm_events.h"

namespace corvel::language_model {

// Trimmed, without straight quotes and then corner brackets at its ends, at most 40 characters.
std::string clean_title(std::string_view reply);

// Asks the model for a short title and stores it while the conversation is still called
// "New Chat"; "chat-title-updated" goes out only once the title is stored. Any failure ends it
// quietly. Blocks until the model has answered, which can take minutes on a busy server: a
// worker thread only (the chat's stream task calls it), never the main thread.
void make_title(const LlmContext& context, const std::string& conversation_id,
                const std::string& user_text, const std::string& assistant_text);

}  // namespace corvel::language_model
