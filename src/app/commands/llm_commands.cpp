// The language-model commands: argument glue around language_model/.
#include <limits>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "history/history_db.h"
#include "language_model/chat.h"
#include "language_model/record_processing.h"
#include "models/model_folders.h"
#include "support/paths.h"
#include "support/time.h"

namespace corvel::app {

namespace {

// Builds the context afresh for every command that needs the language model, so the folders are
// worked out from the current paths each time. The app goes in as an address, while the service
// and the history come from the shared state.
language_model::LlmContext llm_context(CommandContext& context) {
  return {&context.app, context.state.service, context.state.history,
          models::get_cache_dir(context.paths), context.paths.app_data_dir()};
}

// The command name is fixed in the text, so this helper suits only the arguments of
// send_chat_message. Its result converts to the failure side of whatever Result the caller
// returns.
Error argument_error(std::string_view key, const std::string& reason) {
  return fail(fmt::format("invalid args `{}` for command `send_chat_message`: {}", key, reason));
}

Result<language_model::ChatMessageArgs> chat_message_args(const CommandArgs& args) {
  language_model::ChatMessageArgs message;
  message.conversation_id = args.string("conversationId");
  message.content = args.string("content");
  if (const auto limit = args.optional_integer("maxTokens")) {
    // The range is tested before the narrowing cast, which would wrap modulo 2^32: 4294967296
    // would become 0 and -1 would become 4294967295. Both ends, 0 and 4294967295, are accepted.
    if (*limit < 0 || *limit > std::numeric_limits<std::uint32_t>::max()) {
      return argument_error("maxTokens",
                            fmt::format("invalid value: integer `{}`, expected u32", *limit));
    }
    message.max_tokens = static_cast<std::uint32_t>(*limit);
  }
  if (const auto temperature = args.optional_number("temperature")) {
    message.temperature = static_cast<float>(*temperature);
  }
  // Only this option gets its default here. An absent maxTokens or temperature leaves the field as
  // ChatMessageArgs initialises it.
  message.tools_enabled = args.optional_boolean("toolsEnabled").value_or(false);
  if (const auto images = args.optional_json("images")) {
    for (const Json& image : *images) {
      // The first entry that is not a string refuses the whole message, and the images gathered
      // before it go with the local message.
      if (!image.is_string()) {
        return argument_error("images", fmt::format("invalid type: {} `{}`, expected a string",
                                                    image.type_name(), image.dump()));
      }
      message.images.push_back(image.get<std::string>());
    }
  }
  return message;
}

}  // namespace

void bind_llm_commands(CommandTable& table) {
  table.bind("create_chat_conversation", [](CommandContext& context,
                                            const CommandArgs& args) -> Result<void> {
    const std::string now = support::now_rfc3339();
    // One reading of the clock fills both time fields, so they start out equal.
    return context.state.history->create_conversation(
        {args.string("id"), args.string("title"), args.string("modelId"), now, now});
  });
  table.bind("process_record", [](CommandContext& context, const CommandArgs& args) -> Result<void> {
    auto started = language_model::process_record(
        llm_context(context), {args.string("recordId"), args.string("mode"),
                               args.optional_string("scenario"),
                               args.optional_string("customDirective")});
    if (!started) return std::move(started).take_error();
    // Reached only when the start succeeded. The label becomes part of a sentence in
    // refuse_while_busy, such as "Cannot install the update while a summary is running", so it
    // needs its article. Any mode other than "summarize" is labelled a refine.
    context.state.work_in_flight->track(
        args.string("mode") == "summarize" ? "a summary" : "a refine", std::move(*started));
    return success();
  });
  table.bind("send_chat_message", [](CommandContext& context,
                                     const CommandArgs& args) -> Result<Json> {
    auto message = chat_message_args(args);
    if (!message) return std::move(message).take_error();
    auto sent = language_model::send_chat_message(llm_context(context), std::move(*message));
    if (!sent) return std::move(sent).take_error();
    // Only the task is moved out of the result, so left_out can still be read below.
    context.state.work_in_flight->track("a chat answer", std::move(sent->task));
    // The reply is null when every image was used. Otherwise it is a list such as [{"image": 2,
    // "reason": "..."}], with one entry for each image left out.
    if (sent->left_out.empty()) return Json(nullptr);
    Json left_out = Json::array();
    for (const auto& image : sent->left_out) {
      left_out.push_back(Json{{"image", image.number}, {"reason", image.reason}});
    }
    return left_out;
  });
}

}  // namespace corvel::app
