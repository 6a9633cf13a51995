/*
 * Holds the fixed rows of the command table, checks a call's arguments against its row, and
 * attaches handlers to rows. A table starts from standard_rows with every handler empty; bind then
 * fills one row at a time, and add appends rows that the standard list lacks. For a call, find
 * yields the row and read_arguments walks its args in order, asking rejection for a reason and
 * stopping at the first one. Mistakes in building the table end the process, while bad arguments
 * in a call come back as an error result.
 */
#include "app/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace corvel::app {

namespace {

// Third field of an ArgSpec. A row that leaves it out gets the default false, so an argument is
// required unless its entry says kOptional.
constexpr bool kOptional = true;
constexpr ArgType text = ArgType::String;
constexpr ArgType integer = ArgType::Integer;
constexpr ArgType number = ArgType::Number;
constexpr ArgType f32 = ArgType::Float32;
constexpr ArgType flag = ArgType::Boolean;
constexpr ArgType array = ArgType::Array;
constexpr ArgType object = ArgType::Object;
// Accepts any JSON value except null: rejection handles null before the type is looked at. A call
// of transcribe_file with options set to null is therefore refused as a missing key, not passed to
// the options reader.
constexpr ArgType value = ArgType::Value;

// The last field, the handler, is left empty on purpose: bind takes a non-empty handler as proof
// that the command has been bound already.
CommandSpec row(std::string name, std::vector<ArgSpec> args, Mode mode, std::string result) {
  return CommandSpec{std::move(name), std::move(args), mode, std::move(result), {}};
}

// Argument keys in the order they are read; results as the pages receive them.
std::vector<CommandSpec> standard_rows() {
  // Names must be kept unique by hand, because this list does not pass through add and find would
  // return only the first of two equal rows. The order of the rows has no other effect on lookup,
  // but the order of keys inside a row decides which bad argument is reported. The result texts
  // are descriptions for readers; neither bind nor read_arguments looks at them.
  return {
      row("add_history_pin", {{"recordId", text}, {"timeSecs", number}, {"label", text, kOptional}},
          Mode::Sync, "integer: id of the new pin"),
      row("align_audio", {{"filePath", text}, {"text", text}, {"language", text, kOptional}},
          Mode::Async, "service::AlignmentResponse object"),
      row("cancel_dictation", {}, Mode::Async, "null"),
      row("cancel_download", {{"modelId", text}}, Mode::Async, "null"),
      row("check_all_permissions", {}, Mode::Sync, "permissions::PermissionStatus object"),
      row("check_diarization_models", {}, Mode::Sync, "boolean"),
      row("check_dictation_permissions", {}, Mode::Sync,
          "boolean: accessibility trust, asked without the system prompt"),
      row("check_for_updates", {}, Mode::Async, "boolean: a newer version exists"),
      row("check_llm_available", {}, Mode::Sync,
          "string or null: id of the first downloaded language model"),
      row("check_microphone_permission", {}, Mode::Sync, "string"),
      row("check_screen_recording_permission", {}, Mode::Async, "boolean"),
      row("create_chat_conversation", {{"id", text}, {"title", text}, {"modelId", text}},
          Mode::Sync, "null"),
      row("create_history_record", {{"record", object}, {"segments", array}, {"copyAudio", flag}},
          Mode::Async, "string: the record id"),
      row("delete_chat_conversation", {{"id", text}}, Mode::Sync, "null"),
      row("delete_history_record", {{"id", text}}, Mode::Sync, "null"),
      row("delete_model", {{"modelId", text}}, Mode::Async, "null"),
      row("delete_temp_file", {{"filePath", text}}, Mode::Sync, "null"),
      row("diarize_audio", {{"path", text}, {"numSpeakers", integer, kOptional}}, Mode::Async,
          "diarization::DiarizeResult object"),
      row("dictation_auto_inject", {}, Mode::Async, "null"),
      row("download_aligner_model", {}, Mode::Async, "string: folder of the downloaded model"),
      row("download_diarization_models", {}, Mode::Async, "null"),
      row("download_model", {{"modelId", text}}, Mode::Async,
          "string: folder of the downloaded model"),
      row("download_update", {}, Mode::Async, "null"),
      row("finalize_recording_tail",
          {{"recordId", text},
           {"audioPath", text},
           {"transcribedDuration", f32},
           {"totalDuration", f32},
           {"language", text},
           {"existingText", text},
           {"speaker", text, kOptional}},
          Mode::Async, "null"),
      row("get_aligner_model", {}, Mode::Sync, "models::ModelInfo object"),
      row("get_audio_input_devices", {}, Mode::Async, "array of AudioInputDevice objects"),
      row("get_available_models", {}, Mode::Sync, "array of models::ModelInfo objects"),
      row("get_cache_directory", {}, Mode::Sync, "string"),
      row("get_chat_conversation", {{"id", text}}, Mode::Sync,
          "history::ChatConversationFull object or null"),
      row("get_dictation_status", {}, Mode::Async, "dictation::DictationStatus object"),
      row("get_file_info", {{"filePath", text}}, Mode::Sync, "FileInfo object"),
      row("get_history_count", {}, Mode::Sync, "integer"),
      // Reads that can take longer than a frame (a record of one segment a word, a search that
      // matches thousands of records) run off the main thread.
      row("get_history_record", {{"id", text}}, Mode::Async,
          "history::HistoryRecordFull object or null"),
      row("get_llm_status", {}, Mode::Async,
          "the local server's status reply, passed through as JSON"),
      row("get_log_path", {}, Mode::Sync, "string"),
      row("get_model_status", {}, Mode::Async, "array of models::ModelStatus objects"),
      row("get_service_status", {}, Mode::Async, "service::ServiceStatus object"),
      row("get_streaming_status", {}, Mode::Async, "streaming::StreamingStatus object"),
      row("get_supported_languages", {{"modelType", text}}, Mode::Sync, "array of strings"),
      row("get_supported_models", {}, Mode::Sync, "array of strings"),
      row("install_update", {}, Mode::Async, "null (the process then ends)"),
      row("is_aligner_downloaded", {}, Mode::Sync, "boolean"),
      row("is_model_downloaded", {{"modelId", text}}, Mode::Sync, "boolean"),
      row("list_chat_conversations",
          {{"limit", integer, kOptional}, {"offset", integer, kOptional}}, Mode::Sync,
          "array of history::ChatConversationSummary objects"),
      row("list_history_records", {{"limit", integer, kOptional}, {"offset", integer, kOptional}},
          Mode::Sync, "array of history::HistoryRecordSummary objects"),
      row("load_llm_model", {{"modelId", text}}, Mode::Async, "null"),
      row("open_system_preferences", {{"pane", text}}, Mode::Sync, "null"),
      row("process_record",
          {{"recordId", text},
           {"mode", text},
           {"scenario", text, kOptional},
           {"customDirective", text, kOptional}},
          Mode::Async, "null (results follow as events)"),
      row("remove_history_pin", {{"pinId", integer}}, Mode::Sync, "null"),
      row("report_frontend_error",
          {{"errorType", text},
           {"message", text},
           {"stack", text, kOptional},
           {"context", text, kOptional}},
          Mode::Sync, "null"),
      row("request_dictation_permissions", {}, Mode::Sync,
          "boolean: accessibility trust, asking the system to show its prompt"),
      row("request_microphone_permission", {}, Mode::Async, "string"),
      row("request_screen_recording_permission", {}, Mode::Async, "boolean"),
      row("save_tail_segments",
          {{"recordId", text}, {"fullText", text, kOptional}, {"segments", array}}, Mode::Async,
          "null"),
      row("search_history_records", {{"query", text}, {"limit", integer, kOptional}}, Mode::Async,
          "array of history::SearchResult objects"),
      row("send_chat_message",
          {{"conversationId", text},
           {"content", text},
           {"maxTokens", integer, kOptional},
           {"temperature", f32, kOptional},
           {"toolsEnabled", flag, kOptional},
           {"images", array, kOptional}},
          Mode::Async,
          "null, or the images left out as {image, reason} objects (the answer follows as events)"),
      row("set_auto_copy_clipboard", {{"enabled", flag}}, Mode::Async, "null"),
      row("set_current_language", {{"language", text}}, Mode::Async, "null"),
      row("set_dictation_auto_save", {{"enabled", flag}}, Mode::Async, "null"),
      row("set_preferred_model", {{"modelId", text}}, Mode::Async, "null"),
      row("set_remove_hesitations", {{"enabled", flag}}, Mode::Async, "null"),
      row("set_review_countdown", {{"enabled", flag}}, Mode::Async, "null"),
      row("start_chat_service", {{"modelId", text, kOptional}}, Mode::Async, "null"),
      row("start_dictation",
          {{"modelId", text},
           {"language", text},
           {"deviceId", text, kOptional},
           {"prompt", text, kOptional}},
          Mode::Async, "null"),
      row("start_service", {{"modelId", text}, {"language", text, kOptional}}, Mode::Async, "null"),
      row("start_streaming",
          {{"modelId", text},
           {"language", text},
           {"deviceId", text, kOptional},
           {"meetingMode", flag, kOptional},
           {"prompt", text, kOptional}},
          Mode::Async, "null"),
      row("stop_dictation", {}, Mode::Async, "string: the final dictation text"),
      row("stop_service", {}, Mode::Async, "null"),
      row("stop_streaming", {}, Mode::Async, "object of the stop result"),
      row("submit_user_feedback",
          {{"feedbackType", text}, {"description", text}, {"email", text, kOptional}}, Mode::Sync,
          "null"),
      row("transcribe_file", {{"filePath", text}, {"options", value}}, Mode::Async,
          "TranscriptionResult object"),
      row("transcribe_file_streaming", {{"filePath", text}, {"options", value}}, Mode::Async,
          "null (progress and result follow as events)"),
      row("unload_llm_model", {}, Mode::Async, "null"),
      row("update_chat_title", {{"id", text}, {"title", text}}, Mode::Sync, "null"),
      row("update_history_text", {{"id", text}, {"fullText", text}}, Mode::Sync, "null"),
      row("update_segment_text",
          {{"segmentId", integer}, {"text", text}, {"recordText", text, kOptional}}, Mode::Sync,
          "null"),
  };
}

// Words for the "expected ..." part of the error text. The switch has no default, so a compiler
// that warns about unhandled enumerators can point here when ArgType grows.
const char* expected(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Integer: return "an integer";
    case ArgType::Number: return "a number";
    case ArgType::Float32: return "a 32-bit float";
    case ArgType::Boolean: return "a boolean";
    case ArgType::Array: return "a sequence";
    case ArgType::Object: return "a map";
    case ArgType::Value: return "a value";
  }
  // Reached only when type holds a number that is none of the enumerators.
  return "a value";
}

// Looks at the JSON kind alone; ranges are left to rejection. No conversion is made: the string
// "5" is not a number, and 5.0 is a number but not an integer. An integer such as 5 does pass as
// Number or Float32.
bool has_type(const Json& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    // True for signed and unsigned integers alike, so a value too large for std::int64_t still
    // passes here and has to be caught in rejection.
    case ArgType::Integer: return value.is_number_integer();
    case ArgType::Number:
    case ArgType::Float32: return value.is_number();
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Array: return value.is_array();
    case ArgType::Object: return value.is_object();
    case ArgType::Value: return true;
  }
  // A type outside the enumerators matches nothing, so the call is refused instead of let through.
  return false;
}

// Why the value cannot be read as the argument; empty when it can.
std::string rejection(const ArgSpec& row, const Json* value) {
  // Absent and null are treated alike, and this must come first: the later steps dereference the
  // pointer, and has_type would call null a wrong type even for an optional argument.
  if (value == nullptr || value->is_null()) {
    return row.optional ? "" : fmt::format("missing required key {}", row.key);
  }
  // The value is present from here on, so an optional argument of the wrong type is refused just
  // like a required one.
  if (!has_type(*value, row.type)) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(*value), expected(row.type));
  }
  // The range test needs a number, which has_type has just established. It is made on the double,
  // before anything narrows it.
  if (row.type == ArgType::Float32) {
    const double number = value->get<double>();
    // The largest float is about 3.4e38, so 3.5e38 is refused here although the same value passes
    // for a Number argument. The absolute value covers the negative side with the same test.
    if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) {
      return fmt::format("invalid value: {}, expected a 32-bit float", describe_json_value(*value));
    }
  }
  // Integers are read as signed 64-bit numbers.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > INT64_MAX) {
    // The largest accepted value is 9223372036854775807; one more is refused. Without this the
    // accessor would have to squeeze an unsigned value into std::int64_t and could hand the
    // handler a negative number.
    return fmt::format("invalid value: {}, expected a 64-bit integer", describe_json_value(*value));
  }
  // The empty string is the signal for "accepted", so every refusal above must return some text.
  return "";
}

}  // namespace

// For add_history_pin called with recordId "r1" and timeSecs "5", recordId passes, timeSecs fails
// has_type, and the error names timeSecs and ends in "expected a number"; label is not examined.
// Keys that the row does not list are not reported and stay in the object.
Result<CommandArgs> read_arguments(const CommandSpec& row, const Json& arguments) {
  // Works on a copy, since the caller's value is const and the result has to own its object. With
  // an empty object a command without required keys still runs, while any other is refused for its
  // first required key.
  Json object = arguments.is_object() ? arguments : Json::object();
  for (const ArgSpec& arg : row.args) {
    auto found = object.find(arg.key);
    // An absent key is passed as a null pointer, which keeps it apart from a key that is present
    // with the value null until rejection treats both the same.
    std::string reason = rejection(arg, found == object.end() ? nullptr : &*found);
    if (!reason.empty()) {
      return fail(
          fmt::format("invalid args `{}` for command `{}`: {}", arg.key, row.name, reason));
    }
  }
  // The only place in this function that builds CommandArgs, reached after every listed argument
  // has passed; the accessors rely on that.
  return CommandArgs(std::move(object));
}

// Each call builds a separate table, so handlers bound in one do not appear in another.
CommandTable CommandTable::standard() {
  CommandTable table;
  table.rows_ = standard_rows();
  return table;
}

// Compares names exactly, row by row. The pointer refers to an element of rows_, so a later add
// can leave it dangling when the vector grows; finish all adds before keeping such pointers.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto found = std::find_if(rows_.begin(), rows_.end(),
                            [name](const CommandSpec& row) { return row.name == name; });
  return found == rows_.end() ? nullptr : &*found;
}

// Has to run before bind for the same name, since bind accepts only rows that exist. A row that
// arrives with a handler counts as bound.
void CommandTable::add(CommandSpec row) {
  if (find(row.name) != nullptr) {
    std::fprintf(stderr, "add: `%s` is a command of the table already\n", row.name.c_str());
    std::abort();
  }
  // The name has been checked while row was still whole; after this move it must not be read.
  rows_.push_back(std::move(row));
}

// The messages print the name with an explicit length because a string_view need not end in a zero
// byte. The handler must not be empty: the row would still look unbound afterwards.
void CommandTable::bind(std::string_view name, CommandHandler handler) {
  const CommandSpec* found = find(name);
  if (found == nullptr) {
    // A binding for a name outside the table is a build fault, not a run-time condition.
    std::fprintf(stderr, "bind: `%.*s` is not a command of the table\n",
                 static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // find returns a pointer to const, so its distance from the start of the vector is used to reach
  // the same row for writing: a row four elements in gives index 4.
  CommandSpec& row = rows_[found - rows_.data()];
  if (row.handler) {
    // Two components serving one command: the later would silently replace the earlier.
    std::fprintf(stderr, "bind: `%.*s` is bound twice\n", static_cast<int>(name.size()),
                 name.data());
    std::abort();
  }
  row.handler = std::move(handler);
}

// Adapts an operation without a value to the common handler form, so that callers of a row deal
// with one type only. The handler must be callable: an empty one would be hidden inside the
// wrapper, pass the checks and throw std::bad_function_call when the command is called.
void CommandTable::bind(std::string_view name, VoidCommandHandler handler) {
  // Naming CommandHandler here selects the other overload, which does the lookup and the duplicate
  // check; the call does not come back to this one.
  bind(name, CommandHandler([handler = std::move(handler)](
                                CommandContext& context, const CommandArgs& args) -> Result<Json> {
         // A failure is handed on unchanged; only success is turned into a value.
         auto done = handler(context, args);
         if (!done) return std::move(done).take_error();
         return Json(nullptr);
       }));
}

}  // namespace corvel::app
