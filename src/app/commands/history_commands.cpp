// The history commands: argument glue around history::HistoryDb and the command bodies of
// history/record_commands.h.
#include <limits>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/commands/bindings.h"
#include "history/history_db.h"
#include "history/json_forms.h"
#include "history/record_commands.h"
#include "history/transcription_segment.h"
#include "shell/picked_files.h"
#include "streaming/temp_recordings.h"
#include "support/paths.h"

namespace corvel::app {
namespace {

// The shell's argument error, for arguments whose inner form only their own reader checks.
Error argument_error(std::string_view command, std::string_view key, const std::string& reason) {
  // The parameters are command then key, but the text names the key first. With
  // "save_tail_segments", "segments" and reason "x" it reads: invalid args `segments` for command
  // `save_tail_segments`: x. The wording matches read_arguments, so pages see one form of argument
  // error.
  return fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// Adds the command and key to a reader's bare error and leaves a successful value untouched.
// Callers still have to test the result before using it.
template <class T>
Result<T> read_argument(Result<T> read, std::string_view command, std::string_view key) {
  if (!read) return argument_error(command, key, read.error());
  return read;
}

// A 32-bit integer argument: the table checks only that it is an integer.
Result<std::optional<std::int32_t>> optional_int32(const CommandArgs& args, std::string_view command,
                                                   std::string_view key) {
  // The result has two layers: a failure means the value was out of range, while a success holding
  // none means the argument was absent or null.
  const auto value = args.optional_integer(key);
  if (!value) return std::optional<std::int32_t>();
  // Compared as 64-bit values before the cast. 2147483647 passes, while 3000000000 is refused;
  // casting first would turn it into a different number that looks valid.
  if (*value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return argument_error(command, key,
                          fmt::format("invalid value: integer `{}`, expected i32", *value));
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*value));
}

// For values that Json can be built from directly, such as a string or a count. Types with a form
// of their own go through answer_optional or answer_list.
template <class T>
Result<Json> answer(Result<T> result) {
  if (!result) return std::move(result).take_error();
  return Json(std::move(*result));
}

// The overload for operations without a value; a default Json is null.
Result<Json> answer(Result<void> result) {
  if (!result) return std::move(result).take_error();
  return Json();
}

template <class T>
Result<Json> answer_optional(Result<std::optional<T>> result) {
  if (!result) return std::move(result).take_error();
  // Finding nothing is a success that answers null, not an error. The outer star opens the result,
  // the inner one the optional.
  return *result ? history::to_json(std::move(**result)) : Json();
}

// An error of the query is returned before the rows are touched, so a failed read does not look
// like an empty list.
template <class T>
Result<Json> answer_list(Result<std::vector<T>> result) {
  if (!result) return std::move(result).take_error();
  return history::to_json_array(*result);
}

// The history list and search hits, answered as their text: the page's most frequent replies.
template <class T>
Result<JsonText> answer_text(Result<std::vector<T>> result) {
  if (!result) return std::move(result).take_error();
  // The rows are written straight to text, without building a Json tree only to print it again.
  return JsonText{history::to_json_text(*result)};
}

// A record's audio is served to the pages later: only a file the system wrote (a recording, a
// copy in the audio folder) or one the user picked in this run may be named.
Result<void> check_audio_path(const support::Paths& paths, const std::string& audio_path) {
  // An empty path means the record names no audio, so there is nothing to check. A picked file may
  // lie in any folder, which is why this comes before the folder test.
  if (audio_path.empty() || shell::was_picked_file(audio_path)) return success();
  // Other paths must resolve to a file inside the temporary folder or the audio folder of the app
  // data.
  auto inside = streaming::resolve_file_inside(
      audio_path, {paths.app_temp_dir(), paths.app_data_dir() / "audio"});
  if (!inside) return std::move(inside).take_error();
  return success();
}

void bind_record_commands(CommandTable& table) {
  table.bind("create_history_record", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    constexpr const char* kCommand = "create_history_record";
    // The table has only established that record is an object and segments an array; their fields
    // are checked by these readers. Both are read before anything is stored, and a fault in record
    // is reported ahead of one in segments.
    auto record = read_argument(history::read_history_record(args.json("record")), kCommand, "record");
    if (!record) return std::move(record).take_error();
    auto segments = read_argument(history::read_segments(args.json("segments")), kCommand, "segments");
    if (!segments) return std::move(segments).take_error();
    // Must stay ahead of the create call, which stores the path and also receives the record by
    // move.
    if (auto checked = check_audio_path(ctx.paths, record->audio_path); !checked) {
      return std::move(checked).take_error();
    }
    return answer(history::create_history_record(*ctx.state.history, ctx.paths, std::move(*record),
                                                 *segments, args.boolean("copyAudio")));
  });
  table.bind("save_tail_segments", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    // Uses a different reader from create_history_record, so the two commands need not accept the
    // same segment form.
    auto segments = read_argument(read_transcription_segments(args.json("segments")),
                                  "save_tail_segments", "segments");
    if (!segments) return std::move(segments).take_error();
    return answer(history::save_tail_segments(*ctx.state.history, args.string("recordId"),
                                              args.optional_string("fullText"), *segments));
  });
  table.bind("delete_history_record", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    return answer(history::delete_history_record(*ctx.state.history, ctx.paths, args.string("id")));
  });
  table.bind("list_history_records", [](CommandContext& ctx, const CommandArgs& args) -> Result<JsonText> {
    // The limit is checked before the offset, so when both are out of range the error names limit.
    auto limit = optional_int32(args, "list_history_records", "limit");
    if (!limit) return std::move(limit).take_error();
    auto offset = optional_int32(args, "list_history_records", "offset");
    if (!offset) return std::move(offset).take_error();
    // Each star opens only the outer result; what is passed on is still an optional, leaving the
    // meaning of an absent limit or offset to list_records.
    return answer_text(ctx.state.history->list_records(*limit, *offset));
  });
  table.bind("get_history_count", [](CommandContext& ctx, const CommandArgs&) -> Result<Json> {
    return answer(ctx.state.history->get_record_count());
  });
  // A record of hours has thousands of segments: its answer is written as text from the rows.
  table.bind("get_history_record", [](CommandContext& ctx, const CommandArgs& args) -> Result<JsonText> {
    // The database code returns finished JSON text, which is moved into the answer without being
    // parsed here.
    auto text = ctx.state.history->get_record_json(args.string("id"));
    if (!text) return std::move(text).take_error();
    return JsonText{std::move(*text)};
  });
  table.bind("search_history_records", [](CommandContext& ctx, const CommandArgs& args) -> Result<JsonText> {
    auto limit = optional_int32(args, "search_history_records", "limit");
    if (!limit) return std::move(limit).take_error();
    // query is passed on as the page sent it, even when empty; only limit is examined in this
    // handler.
    return answer_text(ctx.state.history->search_records(args.string("query"), *limit));
  });
  table.bind("update_history_text", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    return answer(ctx.state.history->update_record_text(args.string("id"), args.string("fullText")));
  });
  table.bind("update_segment_text", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    // segmentId is known to fit a signed 64-bit number, because read_arguments refuses larger
    // integers. Without recordText the call receives none, which differs from an empty text.
    return answer(ctx.state.history->update_segment_text(args.integer("segmentId"), args.string("text"),
                                                         args.optional_string("recordText")));
  });
}

void bind_pin_commands(CommandTable& table) {
  table.bind("add_history_pin", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    // The label goes before the time here, although the command's row lists timeSecs first.
    return answer(ctx.state.history->add_pin(args.string("recordId"), args.optional_string("label"),
                                             args.number("timeSecs")));
  });
  table.bind("remove_history_pin", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    return answer(ctx.state.history->remove_pin(args.integer("pinId")));
  });
}

void bind_chat_commands(CommandTable& table) {
  table.bind("list_chat_conversations", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    // These two are passed on as 64-bit values, so the optional_int32 range check of the record
    // commands does not apply.
    return answer_list(ctx.state.history->list_conversations(args.optional_integer("limit"),
                                                             args.optional_integer("offset")));
  });
  table.bind("get_chat_conversation", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    // An unknown id can thus answer null through answer_optional, whereas a database error still
    // rejects the call.
    return answer_optional(ctx.state.history->get_conversation(args.string("id")));
  });
  table.bind("update_chat_title", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    return answer(ctx.state.history->update_conversation_title(args.string("id"), args.string("title")));
  });
  table.bind("delete_chat_conversation", [](CommandContext& ctx, const CommandArgs& args) -> Result<Json> {
    return answer(ctx.state.history->delete_conversation(args.string("id")));
  });
}

}  // namespace

// The three groups share no command name, so their order is free. Each may run only once per
// table, since binding a name a second time ends the process.
void bind_history_commands(CommandTable& table) {
  bind_record_commands(table);
  bind_pin_commands(table);
  bind_chat_commands(table);
}

}  // namespace corvel::app
