/*
 * Turns untyped JSON into TranscriptionOptions in two steps. An object's keys or an array's
 * positions are first brought into one table of five pointers, so both forms share the checks that
 * follow. The slots are then read in declaration order, and the first one that fails ends the
 * reading with its error, so half-filled options never leave. The pointers refer into the caller's
 * value; only texts and flags are copied out.
 */
#include "file_transcription/transcription_options.h"

#include <fmt/format.h>

#include <array>

namespace corvel::file_transcription {

namespace {

// The returned string only tells success from failure; the caller takes the text from `out`. An
// explicit null counts as absent: for `model_id` it leaves `out` empty, for `model_type` it gives
// "missing field `model_type`".
Result<std::string> text_field(const Json* value, const char* key, bool nullable,
                               std::optional<std::string>& out) {
  if (value == nullptr || value->is_null()) {
    if (!nullable) return fail(fmt::format("missing field `{}`", key));
    out.reset();
    return std::string();
  }
  if (!value->is_string()) {
    return fail(fmt::format("invalid type: {}, expected a string", describe_json_value(*value)));
  }
  out = value->get<std::string>();
  return *out;
}

// Stricter than the text fields about null: a null flag is present but no boolean, so it fails as
// an invalid type and does not read as missing.
Result<bool> flag_field(const Json* value, const char* key) {
  if (value == nullptr) return fail(fmt::format("missing field `{}`", key));
  if (!value->is_boolean()) {
    return fail(fmt::format("invalid type: {}, expected a boolean", describe_json_value(*value)));
  }
  return value->get<bool>();
}

// The order is the array form's order and also the index used for each field below, so the three
// must change together.
constexpr std::array<const char*, 5> kKeys = {"model_type", "model_id", "language",
                                              "enable_diarization", "enable_aligner"};

}  // namespace

Result<TranscriptionOptions> read_transcription_options(const Json& value) {
  // All slots start null, and a key that is not found leaves its slot null for the field readers
  // to judge.
  std::array<const Json*, 5> fields{};
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto found = value.find(kKeys[i]);
      if (found != value.end()) fields[i] = &*found;
    }
  } else if (value.is_array()) {
    if (value.size() > kKeys.size()) {
      return fail(fmt::format("invalid length {}, expected struct TranscriptionOptions with 5 "
                              "elements", value.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    if (value.size() < kKeys.size()) {
      return fail(fmt::format("invalid length {}, expected struct TranscriptionOptions with 5 "
                              "elements", value.size()));
    }
  } else {
    return fail(fmt::format("invalid type: {}, expected struct TranscriptionOptions",
                            describe_json_value(value)));
  }
  TranscriptionOptions options;
  std::optional<std::string> model_type;
  if (auto read = text_field(fields[0], kKeys[0], false, model_type); !read) {
    return std::move(read).take_error();
  }
  // A successful read of a field that is not nullable has set the optional. An empty string
  // passes.
  options.model_type = *model_type;
  if (auto read = text_field(fields[1], kKeys[1], true, options.model_id); !read) {
    return std::move(read).take_error();
  }
  if (auto read = text_field(fields[2], kKeys[2], true, options.language); !read) {
    return std::move(read).take_error();
  }
  auto diarization = flag_field(fields[3], kKeys[3]);
  if (!diarization) return std::move(diarization).take_error();
  options.enable_diarization = *diarization;
  auto aligner = flag_field(fields[4], kKeys[4]);
  if (!aligner) return std::move(aligner).take_error();
  options.enable_aligner = *aligner;
  return options;
}

}  // namespace corvel::file_transcription
