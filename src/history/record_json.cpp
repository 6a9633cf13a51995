/*
 * Converts history data between structs and JSON in three ways. Reading goes through field tables
 * handed to json_form. Single records and segments are written as Json trees, while lists, search
 * hits and streamed segments are appended straight to a string. A tree writer and a text writer
 * for the same type must agree on key names, key order and nulls, because callers may receive
 * either form. The waveform's text form is also what the database column holds.
 */
#include "history/json_form.h"
#include "history/json_forms.h"

namespace corvel::history {
namespace {

using json_form::field;
using json_form::Presence;

// Ties each JSON key to a member and says whether it may be missing. The table is built on the
// first call and shared by later ones. refined_outdated has no entry, so it is written to JSON but
// not read from it.
const std::vector<json_form::Field<HistoryRecord>>& record_fields() {
  using R = HistoryRecord;
  static const std::vector<json_form::Field<R>> fields = {
      field("id", Presence::Required, &R::id),
      field("createdAt", Presence::Required, &R::created_at),
      field("audioPath", Presence::Required, &R::audio_path),
      field("audioCopied", Presence::Required, &R::audio_copied),
      field("durationSecs", Presence::Required, &R::duration_secs),
      field("language", Presence::Required, &R::language),
      field("modelId", Presence::Required, &R::model_id),
      field("fullText", Presence::Required, &R::full_text),
      field("isEdited", Presence::Required, &R::is_edited),
      field("waveform", Presence::Optional, &R::waveform),
      field("status", Presence::Defaulted, &R::status),
      field("summary", Presence::Optional, &R::summary),
      field("summaryScenario", Presence::Optional, &R::summary_scenario),
      field("refinedText", Presence::Optional, &R::refined_text),
      field("source", Presence::Defaulted, &R::source),
      field("transcriptionError", Presence::Defaulted, &R::transcription_error),
  };
  return fields;
}

// The keys match those of segment_json. speaker is the one that may be absent here, though the
// writers put it in as null.
const std::vector<json_form::Field<Segment>>& segment_fields() {
  using S = Segment;
  static const std::vector<json_form::Field<S>> fields = {
      field("id", Presence::Required, &S::id),
      field("recordId", Presence::Required, &S::record_id),
      field("idx", Presence::Required, &S::idx),
      field("startTime", Presence::Required, &S::start_time),
      field("endTime", Presence::Required, &S::end_time),
      field("text", Presence::Required, &S::text),
      field("speaker", Presence::Optional, &S::speaker),
      field("isEdited", Presence::Required, &S::is_edited),
  };
  return fields;
}


// Built field by field into a reserved object: a long record has thousands of segments, and the
// general object builders copy and re-check every key.
template <class SegmentRef>
Json segment_json(SegmentRef&& segment) {
  // Takes a segment by const reference or as an rvalue. Each forward names a single member, so an
  // rvalue gives up its strings one at a time and the members not yet used stay intact.
  // emplace_back does not look for an existing key, so the names must stay distinct. The reserved
  // 8 is the number of keys below.
  Json out(Json::value_t::object);
  auto& fields = out.get_ref<Json::object_t&>();
  fields.reserve(8);
  fields.emplace_back("id", segment.id);
  fields.emplace_back("recordId", std::forward<SegmentRef>(segment).record_id);
  fields.emplace_back("idx", segment.idx);
  fields.emplace_back("startTime", segment.start_time);
  fields.emplace_back("endTime", segment.end_time);
  fields.emplace_back("text", std::forward<SegmentRef>(segment).text);
  // The key is written even without a speaker, as null.
  fields.emplace_back("speaker", segment.speaker ? Json(std::forward<SegmentRef>(segment).speaker.value()) : Json());
  fields.emplace_back("isEdited", segment.is_edited);
  return out;
}

// An empty vector gives an empty array, which is not the same as a record with no waveform, where
// the key is left out.
Json waveform_json(const std::vector<float>& points) {
  Json array = Json::array();
  for (float point : points) array.push_back(json_f32(point));
  return array;
}

// The record's own fields in their order; its segments and pins follow them.
Json record_fields_json(HistoryRecord&& record) {
  Json out = Json::object();
  out["id"] = std::move(record.id);
  out["createdAt"] = std::move(record.created_at);
  out["audioPath"] = std::move(record.audio_path);
  out["audioCopied"] = record.audio_copied;
  out["durationSecs"] = record.duration_secs;
  out["language"] = std::move(record.language);
  out["modelId"] = std::move(record.model_id);
  out["fullText"] = std::move(record.full_text);
  out["isEdited"] = record.is_edited;
  // Absent optional values leave their key out, unlike a segment's speaker or a pin's label, which
  // become null.
  if (record.waveform) out["waveform"] = waveform_json(*record.waveform);
  out["status"] = std::move(record.status);
  if (record.summary) out["summary"] = std::move(*record.summary);
  if (record.summary_scenario) out["summaryScenario"] = std::move(*record.summary_scenario);
  const bool outdated = record.refined_outdated;
  if (record.refined_text) out["refinedText"] = std::move(*record.refined_text);
  out["source"] = std::move(record.source);
  // Written only when true, so a missing key means the refined text is not outdated.
  if (outdated) out["refinedOutdated"] = true;
  if (record.transcription_error) out["transcriptionError"] = std::move(*record.transcription_error);
  return out;
}

// The JSON text of a list, each item's object written by `append_item` as dump_json writes it:
// the history list and the search answer reach the page as this text, never built as Json trees.
template <class T, class AppendItem>
std::string json_array_text(const std::vector<T>& items, AppendItem append_item) {
  std::string out = "[";
  for (const T& item : items) {
    // The opening bracket alone has length 1, so the first item gets no comma. This relies on
    // append_item adding at least one character. No items give [].
    if (out.size() > 1) out += ',';
    append_item(out, item);
  }
  out += ']';
  return out;
}

void append_text_or_null(std::string& out, std::optional<std::string_view> text) {
  if (text) append_json_string(out, *text);
  else out += "null";
}

// `key` is the member's opening text: its comma, quoted name and colon.
void append_text_member(std::string& out, const char* key, std::string_view text) {
  // The key is added as it stands and only the text goes through append_json_string, so the key
  // must already be valid JSON.
  out += key;
  append_json_string(out, text);
}

// The members every listed record and every search hit start with.
void open_record_heading(std::string& out, const std::string& id, const std::string& created_at,
                         double duration_secs, const std::string& language) {
  // Leaves the object open: the caller adds members that begin with a comma, then the closing
  // brace.
  append_text_member(out, "{\"id\":", id);
  append_text_member(out, ",\"createdAt\":", created_at);
  out += ",\"durationSecs\":";
  append_json_double(out, duration_secs);
  append_text_member(out, ",\"language\":", language);
}

}  // namespace

Result<HistoryRecord> read_history_record(const Json& value) {
  return json_form::read_struct(value, "HistoryRecord", record_fields());
}

Result<Segment> read_segment(const Json& value) {
  return json_form::read_struct(value, "Segment", segment_fields());
}

Result<std::vector<Segment>> read_segments(const Json& value) {
  return json_form::read_list<Segment>(value, read_segment);
}

// The segment is const here, so its strings are copied.
Json to_json(const Segment& segment) { return segment_json(segment); }

Json to_json(const Pin& pin) {
  return Json{{"id", pin.id},
              {"recordId", pin.record_id},
              {"timeSecs", pin.time_secs},
              {"label", json_or_null(pin.label)}};
}

// The explicit copy is an rvalue and so selects the moving overload below. Passing full directly
// would make this function call itself without end.
Json to_json(const HistoryRecordFull& full) { return to_json(HistoryRecordFull(full)); }

// Empties the record and the segments' strings as it goes, so the caller must not use full
// afterwards. Moving the record out leaves the two lists untouched.
Json to_json(HistoryRecordFull&& full) {
  Json out = record_fields_json(std::move(full.record));
  Json segments(Json::value_t::array);
  auto& items = segments.get_ref<Json::array_t&>();
  items.reserve(full.segments.size());
  for (Segment& segment : full.segments) items.push_back(segment_json(std::move(segment)));
  out["segments"] = std::move(segments);
  out["pins"] = to_json_array(full.pins);
  return out;
}

// Gives an object without its closing brace, such as {"id":"r1","status":"completed", to which
// get_record_json adds the lists. The id is always written, so the next member can safely start
// with a comma.
std::string open_record_json_text(HistoryRecord&& record) {
  std::string text = dump_json(record_fields_json(std::move(record)));
  text.pop_back();  // the closing brace: the lists follow
  return text;
}

// The same text as dump_json(segment_json(...)) of the segment, each key in its place.
void append_json(std::string& out, const SegmentFields& segment) {
  // A key changed here must change in segment_json too, or get_record_json and to_json would
  // describe the same segment differently.
  out += "{\"id\":";
  append_json_integer(out, segment.id);
  out += ",\"recordId\":";
  append_json_string(out, segment.record_id);
  out += ",\"idx\":";
  append_json_integer(out, segment.idx);
  out += ",\"startTime\":";
  append_json_double(out, segment.start_time);
  out += ",\"endTime\":";
  append_json_double(out, segment.end_time);
  out += ",\"text\":";
  append_json_string(out, segment.text);
  out += ",\"speaker\":";
  append_text_or_null(out, segment.speaker);
  out += segment.is_edited ? ",\"isEdited\":true}" : ",\"isEdited\":false}";
}

// A listed record carries a null transcriptionError when there is none, while record_fields_json
// leaves that key out.
std::string to_json_text(const std::vector<HistoryRecordSummary>& summaries) {
  return json_array_text(summaries, [](std::string& out, const HistoryRecordSummary& summary) {
    open_record_heading(out, summary.id, summary.created_at, summary.duration_secs, summary.language);
    append_text_member(out, ",\"previewText\":", summary.preview_text);
    append_text_member(out, ",\"status\":", summary.status);
    append_text_member(out, ",\"source\":", summary.source);
    out += ",\"transcriptionError\":";
    append_text_or_null(out, summary.transcription_error);
    out += '}';
  });
}

std::string to_json_text(const std::vector<SearchResult>& results) {
  return json_array_text(results, [](std::string& out, const SearchResult& result) {
    open_record_heading(out, result.id, result.created_at, result.duration_secs, result.language);
    append_text_member(out, ",\"snippet\":", result.snippet);
    out += '}';
  });
}

// create_record stores this text, and parse_waveform_text turns it back into points.
std::string waveform_text(const std::vector<float>& points) {
  return dump_json(waveform_json(points));
}

// Text that is not strict JSON, such as "[0.5,", or that does not read as a list of floats gives
// no value. The cause is dropped, and read_record_row then treats the record as having no
// waveform.
std::optional<std::vector<float>> parse_waveform_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  std::vector<float> points;
  if (!json_form::read_value(*parsed, points)) return std::nullopt;
  return points;
}

}  // namespace corvel::history
