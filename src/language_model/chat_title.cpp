/*
 * Asks the model to name a conversation and tidies its reply into a title. make_title sends one
 * request built from the two shortened texts, passes the reply through clean_title and stores the
 * result only if the default title is still in place.
 */
#include "language_model/chat_title.h"

#include <fmt/format.h>

#include "history/history_db.h"
#include "language_model/chat.h"
#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "support/utf8.h"

namespace corvel::language_model {

namespace {

constexpr std::size_t kTitleCharacters = 40;

// The mark may be several bytes long, as the corner brackets are in UTF-8, but must not be empty:
// an empty mark would match forever.
std::string_view trim_all(std::string_view text, std::string_view mark) {
  while (text.substr(0, mark.size()) == mark) text.remove_prefix(mark.size());
  while (text.size() >= mark.size() && text.substr(text.size() - mark.size()) == mark) {
    text.remove_suffix(mark.size());
  }
  return text;
}

}  // namespace

std::string clean_title(std::string_view reply) {
  // Owns the characters that the views below point into.
  const std::string trimmed = utf8::trim(reply);
  std::string_view title = trimmed;
  title = trim_all(title, "\"");
  // Each mark is stripped once, in this order: quotes around brackets both go, but quotes inside
  // brackets stay.
  title = trim_all(title, "「");
  title = trim_all(title, "」");
  // Trimmed again, since the cut or a removed mark can leave a space at the end.
  return utf8::trim(utf8::prefix(title, kTitleCharacters));
}

void make_title(const LlmContext& context, const std::string& conversation_id,
                const std::string& user_text, const std::string& assistant_text) {
  service::ChatRequest request;
  request.messages = Json::array(
      {Json{{"role", "user"},
            {"content", fmt::format("Generate a very short title (under 20 characters, in the same "
                                    "language as the conversation) for this chat:\nUser: {}\n"
                                    "Assistant: {}\nReply with ONLY the title, nothing else.",
                                    user_text, assistant_text)}}});
  request.max_tokens = 30;
  request.temperature = 0.3f;
  // Tokens are ignored; only the complete reply is used.
  auto reply = context.service->chat_streaming(request, [](const service::SummarizeEvent&) {});
  if (!reply) return;
  const std::string title = clean_title(reply->text);
  if (title.empty()) return;
  // A title the user set while the model was thinking is theirs to keep.
  auto stored = context.history->replace_conversation_title(conversation_id, kNewChatTitle, title);
  if (!stored || !*stored) return;
  context.app->emit(kChatTitleUpdated, Json{{"conversationId", conversation_id}, {"title", title}});
}

}  // namespace corvel::language_model
