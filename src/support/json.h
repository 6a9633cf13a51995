#pragma once
// JSON in the core: ordered objects wherever key order is written, strict reading where a form
// must not parse with duplicate keys, and 32-bit floats written in their shortest 32-bit form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace corvel {

using Json = nlohmann::ordered_json;

// Parses one JSON document. Rejects trailing data and, unlike nlohmann's default, an object that
// names the same key twice. The error text is the reader's message.
Result<Json> parse_json_strict(std::string_view text);

// A JSON number that dumps as the shortest decimal that reads back as this float:
// json_f32(0.1f) dumps as 0.1, not 0.10000000149011612.
Json json_f32(float value);

// The value as JSON, or JSON null when it is absent.
template <class T>
Json json_or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The value as the readers' messages name it: string "20", integer `7`, floating point `2.5`,
// boolean `true`, sequence, map or null.
std::string describe_json_value(const Json& value);

// Compact text of a value (no blanks), invalid UTF-8 replaced rather than throwing.
std::string dump_json(const Json& value);

// The JSON text of one whole value, written by its producer and passed on as it is: a long answer
// written straight from stored rows is never built as a Json tree.
struct JsonText {
  std::string text;
};

// Append a string's or a number's JSON text exactly as dump_json writes it, for producers of
// JsonText.
void append_json_string(std::string& out, std::string_view text);
void append_json_integer(std::string& out, std::int64_t value);
void append_json_double(std::string& out, double value);

}  // namespace corvel
