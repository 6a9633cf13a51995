/*
 * Converts transcript segments to and from JSON. Reading is driven by one table that pairs each
 * key with a member pointer, while writing spells out the same four keys by hand, so a key added
 * or renamed in one place must be changed in the other too.
 */
#include "history/transcription_segment.h"

#include "history/json_form.h"

namespace corvel {
namespace {

using history::json_form::field;
using history::json_form::Presence;

const std::vector<history::json_form::Field<TranscriptionSegment>>& fields() {
  using T = TranscriptionSegment;
  // Built on the first call and shared by later ones, as it is a function-local static.
  static const std::vector<history::json_form::Field<T>> list = {
      field("start", Presence::Required, &T::start),
      field("end", Presence::Required, &T::end),
      field("text", Presence::Required, &T::text),
      field("speaker", Presence::Optional, &T::speaker),
  };
  return list;
}

}  // namespace

Json to_json(const TranscriptionSegment& segment) {
  return Json{{"start", segment.start},
              {"end", segment.end},
              {"text", segment.text},
              {"speaker", segment.speaker ? Json(*segment.speaker) : Json()}};
}

Result<TranscriptionSegment> read_transcription_segment(const Json& value) {
  return history::json_form::read_struct(value, "TranscriptionSegment", fields());
}

Result<std::vector<TranscriptionSegment>> read_transcription_segments(const Json& value) {
  return history::json_form::read_list<TranscriptionSegment>(value, read_transcription_segment);
}

}  // namespace corvel
