#pragma once
// The JSON forms of the history types: camelCase keys in field order. Only HistoryRecord and
// Segment are ever read; a record's empty waveform, summary, summaryScenario, refinedText and
// transcriptionError are left out, every other empty value is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/chat.h"
#include "history/records.h"
#include "support/json.h"
#include "support/result.h"

namespace corvel::history {

// Objects, or arrays of the values in field order (16 and 8; a record's trailing source and
// transcriptionError may be left off). status and source default when missing; null is not a
// text.
Result<HistoryRecord> read_history_record(const Json& value);
Result<Segment> read_segment(const Json& value);
Result<std::vector<Segment>> read_segments(const Json& value);

Json to_json(const Segment& segment);
Json to_json(const Pin& pin);
Json to_json(const HistoryRecordFull& full);
Json to_json(HistoryRecordFull&& full);  // moves the texts out

// The text of to_json(HistoryRecordFull) in pieces, for a long record's answer written straight
// from its rows: the record's fields ("{" up to its last one, left open for the lists), then each
// segment's object from fields borrowed from its row.
std::string open_record_json_text(HistoryRecord&& record);
struct SegmentFields {
  std::int64_t id = 0;
  std::string_view record_id;
  std::int32_t idx = 0;
  double start_time = 0;
  double end_time = 0;
  std::string_view text;
  std::optional<std::string_view> speaker;
  bool is_edited = false;
};
void append_json(std::string& out, const SegmentFields& segment);
// The JSON text of the history list and of a search's hits, written straight from the rows' values.
std::string to_json_text(const std::vector<HistoryRecordSummary>& summaries);
std::string to_json_text(const std::vector<SearchResult>& results);
Json to_json(const ChatMessage& message);
Json to_json(const ChatConversationFull& full);
Json to_json(const ChatConversationSummary& summary);

template <class T>
Json to_json_array(const std::vector<T>& items) {
  Json array = Json::array();
  for (const T& item : items) array.push_back(to_json(item));
  return array;
}

// The waveform as stored in the database: JSON text of its 32-bit floats in shortest form.
std::string waveform_text(const std::vector<float>& points);
// None when the text is not a JSON array of numbers.
std::optional<std::vector<float>> parse_waveform_text(std::string_view text);

}  // namespace corvel::history
