#pragma once
// The options of a file transcription as the pages send them (snake_case keys), read strictly:
// the reader's messages reach the page as the command's error.
#include <optional>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace corvel::file_transcription {

struct TranscriptionOptions {
  std::string model_type;
  std::optional<std::string> model_id;
  std::optional<std::string> language;
  bool enable_diarization = false;
  bool enable_aligner = false;
};

// An object (other keys ignored) or an array of the five values in declaration order. Fails
// with "missing field `{}`", "invalid type: {}, expected {}" or, for any other value,
// "invalid type: {}, expected struct TranscriptionOptions".
Result<TranscriptionOptions> read_transcription_options(const Json& value);

}  // namespace corvel::file_transcription
