#pragma once
// The timed piece of transcript that crosses the command interface both ways, with its JSON
// read and written forms.
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace corvel {

struct TranscriptionSegment {
  double start = 0;  // seconds from the beginning of the audio
  double end = 0;
  std::string text;
  std::optional<std::string> speaker;  // "local", "remote", "Speaker {}", or none
};

// {start, end, text, speaker}, speaker null when none.
Json to_json(const TranscriptionSegment& segment);

// An object of those keys (speaker may be missing or null, other keys ignored) or an array of
// exactly four values; the error text names what was expected.
Result<TranscriptionSegment> read_transcription_segment(const Json& value);
Result<std::vector<TranscriptionSegment>> read_transcription_segments(const Json& value);

}  // namespace corvel
