/*
 * Stores a user's chat message and has the model answer it on a background task. send_chat_message
 * does the first part on the caller's thread: it checks and saves the images, stores the message,
 * reads the conversation back to build the request, and spawns run_stream with a StreamJob. That
 * task forwards tokens as events, sends one closing event, stores a complete answer and finally
 * may ask for a title. The order matters: the message is stored before the conversation is read,
 * and the answer before the title step reads it again.
 */
#include "language_model/chat.h"

#include <utility>

#include "history/history_db.h"
#include "language_model/chat_images.h"
#include "language_model/chat_title.h"
#include "service/service_manager.h"
#include "shell/app_handle.h"
#include "support/log.h"
#include "support/time.h"
#include "support/utf8.h"

namespace corvel::language_model {

namespace {

constexpr const char* kToolSystemMessage =
    "You are a helpful assistant with access to shell commands. Use tools when appropriate to help "
    "the user.";
constexpr std::size_t kTitleInputCharacters = 200;
// A first exchange makes two messages. The third leaves room for one earlier question whose answer
// failed, since run_stream stores nothing in that case.
constexpr std::size_t kTitleMessageLimit = 3;

// The three events of an answer: one per token, then a failure or the finished answer.
ChatTokenEvent token_event(const std::string& conversation_id, const std::string& token) {
  ChatTokenEvent event;
  event.conversation_id = conversation_id;
  event.token = token;
  return event;
}

// Sets done as well as error, so a failure closes the answer just as a success does.
ChatTokenEvent failure_event(const std::string& conversation_id, const std::string& error) {
  ChatTokenEvent event = token_event(conversation_id, "");
  event.done = true;
  event.error = error;
  return event;
}

ChatTokenEvent answer_event(const std::string& conversation_id, const service::ChatReply& reply) {
  ChatTokenEvent event = token_event(conversation_id, "");
  event.done = true;
  event.full_text = reply.text;
  event.token_count = reply.stats.token_count;
  event.elapsed_seconds = reply.stats.elapsed_seconds;
  event.tokens_per_second = reply.stats.tokens_per_second;
  return event;
}

// What the stream task needs after send_chat_message has returned and its arguments are gone.
// `content` is the user's own text, kept for the title request.
struct StreamJob {
  LlmContext context;
  std::string conversation_id;
  std::string content;
  service::ChatRequest request;

  void emit(const ChatTokenEvent& event) const {
    context.app->emit(kChatTokenUpdate, to_json(event));
  }
};

// The system message is put in front for this request only and is not stored. Just role and text
// are taken from each stored message, so the image paths in the metadata of earlier messages are
// not sent.
Json message_list(const history::ChatConversationFull& conversation, bool tools_enabled) {
  Json messages = Json::array();
  if (tools_enabled) messages.push_back(Json{{"role", "system"}, {"content", kToolSystemMessage}});
  for (const auto& message : conversation.messages) {
    messages.push_back(Json{{"role", message.role}, {"content", message.content}});
  }
  return messages;
}

void maybe_make_title(const StreamJob& job) {
  auto conversation = job.context.history->get_conversation(job.conversation_id);
  // The first test is a failed lookup, the second a conversation that does not exist; either way
  // there is no title to make.
  if (!conversation || !*conversation) return;
  const auto& full = **conversation;
  if (full.conversation.title != kNewChatTitle || full.messages.size() > kTitleMessageLimit) return;
  // The conversation was read afresh, so its last message is the answer that run_stream has just
  // stored. The empty check is needed because back() on an empty list is undefined.
  const std::string last = full.messages.empty() ? "" : full.messages.back().content;
  make_title(job.context, job.conversation_id,
             std::string(utf8::prefix(job.content, kTitleInputCharacters)),
             std::string(utf8::prefix(last, kTitleInputCharacters)));
}

void run_stream(const StreamJob& job) {
  bool finished = false;
  auto reply = job.context.service->chat_streaming(
      job.request, [&](const service::SummarizeEvent& line) {
        // The closing line only sets the flag and is not forwarded; the closing event is sent
        // after the call returns, once success or failure is known.
        if (line.done) {
          finished = true;
          return;
        }
        job.emit(token_event(job.conversation_id, line.token));
      });
  // An answer without its closing line was cut off: it is reported, never stored as complete.
  if (reply && !finished) reply = fail("Stream ended before the answer was complete");
  if (!reply) {
    log::error(log::target::kLib, "[Chat] Streaming failed: {}", reply.error());
    job.emit(failure_event(job.conversation_id, reply.error()));
    return;
  }
  const service::ChatStats& stats = reply->stats;
  // Sent before the answer is stored, so the user gets it even when the store fails; that failure
  // is only logged.
  job.emit(answer_event(job.conversation_id, *reply));
  // The last field is the message's metadata: statistics for an answer, image paths for a user
  // message.
  history::ChatMessage answer{0, job.conversation_id, "assistant", reply->text,
                              support::now_rfc3339(), dump_json(service::to_json(stats))};
  if (auto stored = job.context.history->add_chat_message(answer); !stored) {
    log::error(log::target::kLib, "[Chat] Failed to save assistant message: {}", stored.error());
  }
  // Comes last because it can wait for a second model request, by which time the answer has been
  // shown and stored.
  maybe_make_title(job);
}

// The images that pass their checks, saved; the metadata of the user message (none without
// saved images). A refused image is left out of `kept` with its reason.
Result<std::optional<std::string>> save_pasted_images(const LlmContext& context,
                                                      const ChatMessageArgs& args,
                                                      std::vector<std::string>& kept,
                                                      std::vector<LeftOutImage>& left_out,
                                                      std::vector<std::string>& saved) {
  if (args.images.empty()) return std::optional<std::string>();
  // The id names a folder: only the form the pages make is let near the file system.
  if (!is_lower_case_uuid(args.conversation_id)) return fail("Invalid conversation ID");
  std::vector<PastedImage> images;
  for (std::size_t i = 0; i < args.images.size(); ++i) {
    // Numbered by place in the original message, so with the second of three images refused, the
    // last is still image 3.
    auto image = read_pasted_image(args.images[i], i + 1);
    if (!image) {
      left_out.push_back({i + 1, image.error()});
      continue;
    }
    images.push_back(std::move(*image));
    // `kept` holds the text as received, for the model, while `images` holds the decoded bytes,
    // for the disk.
    kept.push_back(args.images[i]);
  }
  // All were refused: no folder is created, and the caller decides whether the text alone is worth
  // sending.
  if (images.empty()) return std::optional<std::string>();
  auto paths =
      save_images(context.app_data_dir / "chat-images" / args.conversation_id, images);
  if (!paths) return std::move(paths).take_error();
  // Handed out so that the caller can delete the files if the message itself cannot be stored.
  saved = *paths;
  return std::optional<std::string>(dump_json(Json{{"imagePaths", *paths}}));
}

}  // namespace

Json tool_declaration() {
  Json command = Json::object();
  command["type"] = "string";
  command["description"] = "The shell command to execute";
  Json parameters = Json::object();
  parameters["type"] = "object";
  // The parameters form a JSON Schema object with a single required string.
  parameters["properties"] = Json{{"command", command}};
  parameters["required"] = Json::array({"command"});
  Json function = Json::object();
  function["name"] = "execute_command";
  function["description"] =
      "Execute a shell command on the user's system. Use standard Unix commands (ls, cat, grep, "
      "echo, find, etc.) for read-only operations. The command runs in a bash shell.";
  function["parameters"] = parameters;
  Json tool = Json::object();
  tool["type"] = "function";
  tool["function"] = function;
  return Json::array({tool});
}

Result<SentMessage> send_chat_message(const LlmContext& context, ChatMessageArgs args) {
  // Taken before the images are decoded and written, so that work does not shift the message's
  // time.
  const std::string created_at = support::now_rfc3339();
  std::vector<std::string> kept, saved;
  std::vector<LeftOutImage> left_out;
  auto metadata = save_pasted_images(context, args, kept, left_out, saved);
  if (!metadata) return std::move(metadata).take_error();
  // Nothing of the message is left: an empty prompt would stay in every later request.
  if (kept.empty() && !left_out.empty() && utf8::trim(args.content).empty()) {
    std::string reasons;
    for (const auto& image : left_out) reasons += (reasons.empty() ? "" : "; ") + image.reason;
    return fail(reasons);
  }
  history::ChatMessage message{0, args.conversation_id, "user", args.content, created_at,
                               *metadata};
  if (auto stored = context.history->add_chat_message(message); !stored) {
    // Without a stored message nothing would refer to these files.
    remove_images(saved);
    return std::move(stored).take_error();
  }
  // Read back after storing, so that the request includes the new message along with the earlier
  // ones. An error from here on leaves the message and its images stored.
  auto conversation = context.history->get_conversation(args.conversation_id);
  if (!conversation) return std::move(conversation).take_error();
  if (!*conversation) return fail("Conversation not found");

  auto job = std::make_shared<StreamJob>();
  job->context = context;
  job->conversation_id = args.conversation_id;
  job->content = args.content;
  job->request.messages = message_list(**conversation, args.tools_enabled);
  job->request.max_tokens = args.max_tokens;
  job->request.temperature = args.temperature;
  if (args.tools_enabled) job->request.tools = tool_declaration();
  // Only this message's images are attached. `kept` is moved from here and must not be read
  // afterwards.
  if (!kept.empty()) job->request.images = std::move(kept);
  // The lambda holds its own shared pointer, which keeps the job alive until the task is finished
  // with it.
  return SentMessage{runtime::spawn("chat-stream", [job](std::stop_token) { run_stream(*job); }),
                     std::move(left_out)};
}

}  // namespace corvel::language_model
