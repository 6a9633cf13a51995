/*
 * Server answers become typed records, and records become JSON again. Each public parser passes
 * its text to parse_object(), which rejects bad JSON and anything but an object, then calls the
 * matching read function. That function pulls its fields through a FieldReader, which lets reading
 * go on after a failure and gives the first one back from finish(). The to_json functions go the
 * other way and write absent optional values as null.
 */
#include "service/protocol_records.h"

#include <limits>

#include <fmt/format.h>

namespace corvel::service {

namespace {

// Reads the fields of one object, remembering the first failure; finish() turns the record into
// a result. Values read after a failure are defaults and never reach a caller.
class FieldReader {
 public:
  // Only a reference is kept, so the object has to outlive the reader and the array reference
  // taken from it.
  explicit FieldReader(const Json& object) : object_(object) {}

  std::string text(const char* key) { return read<std::string>(key, "a string", is_text); }
  bool boolean(const char* key) { return read<bool>(key, "a boolean", is_boolean); }
  double number(const char* key) { return read<double>(key, "a number", is_number); }
  template <class T>
  T unsigned_integer(const char* key) {
    return read<T>(key, "a non-negative integer in range", fits_unsigned<T>);
  }
  const Json& array(const char* key) {
    // A failed lookup still has to return a reference, so it gets this static empty array; a loop
    // over it runs zero times and finish() then reports the failure.
    static const Json kEmpty = Json::array();
    const Json* value = required(key, "an array", is_array);
    return value ? *value : kEmpty;
  }

  // A missing key and a null both give none, but a value of another type is a failure that makes
  // finish() reject the whole record.
  std::optional<std::string> json_or_null(const char* key) {
    return read_optional<std::string>(key, "a string", is_text);
  }
  std::optional<double> optional_number(const char* key) {
    return read_optional<double>(key, "a number", is_number);
  }
  std::optional<float> optional_f32(const char* key) {
    const auto value = optional_number(key);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
  }
  template <class T>
  std::optional<T> optional_unsigned(const char* key) {
    return read_optional<T>(key, "a non-negative integer in range", fits_unsigned<T>);
  }

  // Notes a failure found outside this reader (a nested record).
  void fail_with(std::string message) {
    // Later failures are often of less use than the first, which is kept: if `status` is missing
    // and `model_loaded` is a string, the message names `status`.
    if (!error_) error_ = std::move(message);
  }

  template <class T>
  Result<T> finish(T record) {
    if (error_) return fail(*error_);
    return record;
  }

 private:
  static bool is_text(const Json& value) { return value.is_string(); }
  static bool is_boolean(const Json& value) { return value.is_boolean(); }
  static bool is_number(const Json& value) { return value.is_number(); }
  static bool is_array(const Json& value) { return value.is_array(); }
  template <class T>
  static bool fits_unsigned(const Json& value) {
    // The kind is tested before the value is fetched. A parsed 3 passes, while -1 and 3.0 are not
    // unsigned integers; for a 32-bit field 4294967295 passes and 4294967296 is refused.
    return value.is_number_unsigned() &&
           value.get<std::uint64_t>() <= std::numeric_limits<T>::max();
  }

  const Json* required(const char* key, const char* expected, bool (*fits)(const Json&)) {
    const auto found = object_.find(key);
    if (found == object_.end()) {
      fail_with(fmt::format("missing field `{}`", key));
      return nullptr;
    }
    return checked(key, *found, expected, fits);
  }
  const Json* checked(const char* key, const Json& value, const char* expected,
                      bool (*fits)(const Json&)) {
    if (fits(value)) return &value;
    fail_with(fmt::format("invalid type for field `{}`: expected {}", key, expected));
    return nullptr;
  }

  template <class T>
  T read(const char* key, const char* expected, bool (*fits)(const Json&)) {
    const Json* value = required(key, expected, fits);
    // Conversion happens only after the type check; on failure the caller gets a default value,
    // which finish() keeps from getting out.
    return value ? value->get<T>() : T{};
  }
  template <class T>
  std::optional<T> read_optional(const char* key, const char* expected, bool (*fits)(const Json&)) {
    const auto found = object_.find(key);
    // Null has to be caught before checked(), whose type tests would refuse it.
    if (found == object_.end() || found->is_null()) return std::nullopt;
    const Json* value = checked(key, *found, expected, fits);
    if (!value) return std::nullopt;
    return value->get<T>();
  }

  const Json& object_;
  std::optional<std::string> error_;
};

// `read` may assume an object, because other JSON values are turned away here. The parsed document
// lives until `read` returns, so records must copy what they need from it.
template <class Record>
Result<Record> parse_object(std::string_view text, Result<Record> (*read)(const Json&)) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) return fail("expected a JSON object");
  return read(*parsed);
}

Result<HealthResponse> read_health(const Json& object) {
  FieldReader fields(object);
  // Braced initializers are evaluated from left to right, so fields are read in declaration order
  // and the first bad one in that order is reported. The other read functions rely on the same
  // rule.
  HealthResponse record{fields.text("status"), fields.boolean("model_loaded")};
  return fields.finish(std::move(record));
}

Result<TranscriptionResponse> read_transcription(const Json& object) {
  FieldReader fields(object);
  TranscriptionResponse record{fields.text("text"), fields.text("language"),
                               fields.number("processing_time")};
  return fields.finish(std::move(record));
}

Result<AlignmentSegment> read_segment(const Json& object) {
  // Segments are array elements and do not pass through parse_object(), so the object check is
  // repeated for them.
  if (!object.is_object()) return fail("expected a segment object");
  FieldReader fields(object);
  AlignmentSegment record{fields.text("text"), fields.number("start_time"),
                          fields.number("end_time"), fields.optional_f32("confidence"),
                          std::nullopt};
  return fields.finish(std::move(record));
}

Result<AlignmentResponse> read_alignment(const Json& object) {
  FieldReader fields(object);
  // The segments start out empty and are filled below, so a bad `processing_time` is noticed
  // before a bad segment and wins the error message.
  AlignmentResponse record{fields.text("text"), fields.text("language"), {},
                           fields.number("processing_time")};
  for (const Json& element : fields.array("segments")) {
    auto segment = read_segment(element);
    if (!segment) {
      // The nested message gets a prefix, for example "segments: missing field `text`". One bad
      // segment fails the whole response; those already collected are dropped with the record.
      fields.fail_with("segments: " + segment.error());
      break;
    }
    record.segments.push_back(std::move(*segment));
  }
  return fields.finish(std::move(record));
}

Result<PrepareResponse> read_prepare(const Json& object) {
  FieldReader fields(object);
  PrepareResponse record{fields.text("wav_path"), fields.number("duration"),
                         fields.unsigned_integer<std::uint64_t>("sample_count")};
  return fields.finish(std::move(record));
}

Result<SummarizeEvent> read_summarize_event(const Json& object) {
  FieldReader fields(object);
  // Each event needs `token` and `done`; the rest may be absent, so the same record fits lines in
  // mid-stream and the last one.
  SummarizeEvent record{fields.text("token"),
                        fields.boolean("done"),
                        fields.json_or_null("full_text"),
                        fields.optional_unsigned<std::uint32_t>("token_count"),
                        fields.optional_unsigned<std::uint32_t>("prompt_chars"),
                        fields.optional_number("elapsed_seconds"),
                        fields.optional_number("tokens_per_second"),
                        fields.json_or_null("model_type"),
                        fields.json_or_null("model_path")};
  return fields.finish(std::move(record));
}


}  // namespace

Result<HealthResponse> parse_health_response(std::string_view body) {
  return parse_object(body, read_health);
}

Result<TranscriptionResponse> parse_transcription_response(std::string_view body) {
  return parse_object(body, read_transcription);
}

Result<AlignmentResponse> parse_alignment_response(std::string_view body) {
  return parse_object(body, read_alignment);
}

Result<PrepareResponse> parse_prepare_response(std::string_view body) {
  return parse_object(body, read_prepare);
}

Result<SummarizeEvent> parse_summarize_event(std::string_view json_text) {
  return parse_object(json_text, read_summarize_event);
}

ChatStats chat_stats(const SummarizeEvent& final_event) {
  // Values are matched to fields by position. Neighbours such as token_count and prompt_chars
  // share a type, so a swapped pair would still compile.
  return {final_event.token_count,     final_event.prompt_chars, final_event.elapsed_seconds,
          final_event.tokens_per_second, final_event.model_type,   final_event.model_path};
}

Json to_json(const AlignmentSegment& segment) {
  Json json = Json::object();
  json["text"] = segment.text;
  json["start_time"] = segment.start_time;
  json["end_time"] = segment.end_time;
  // Storing the float directly would widen it to a double, and 0.9f would show up as roughly
  // 0.89999998.
  json["confidence"] = segment.confidence ? json_f32(*segment.confidence) : Json(nullptr);
  json["speaker"] = json_or_null(segment.speaker);
  return json;
}

Json to_json(const AlignmentResponse& response) {
  Json segments = Json::array();
  for (const auto& segment : response.segments) segments.push_back(to_json(segment));
  Json json = Json::object();
  json["text"] = response.text;
  json["language"] = response.language;
  json["segments"] = std::move(segments);
  json["processing_time"] = response.processing_time;
  return json;
}

Json to_json(const ChatStats& stats) {
  Json json = Json::object();
  // The keys written here are in camel case, unlike the snake case read from the server:
  // `token_count` comes in and `tokenCount` goes out.
  json["tokenCount"] = json_or_null(stats.token_count);
  json["promptChars"] = json_or_null(stats.prompt_chars);
  json["elapsedSeconds"] = json_or_null(stats.elapsed_seconds);
  json["tokensPerSecond"] = json_or_null(stats.tokens_per_second);
  json["modelType"] = json_or_null(stats.model_type);
  json["modelPath"] = json_or_null(stats.model_path);
  return json;
}

}  // namespace corvel::service
