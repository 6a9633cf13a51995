#include "history/json_form.h"
#include "history/json_forms.h"

namespace corvel::history {
namespace {

using json_form::field;
using json_form::Presence;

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
  Json out(Json::value_t::object);
  auto& fields = out.get_ref<Json::object_t&>();
  fields.reserve(8);
  fields.emplace_back("id", segment.id);
  fields.emplace_back("recordId", std::forward<SegmentRef>(segment).record_id);
  fields.emplace_back("idx", segment.idx);
  fields.emplace_back("startTime", segment.start_time);
  fields.emplace_back("endTime", segment.end_time);
  fields.emplace_back("text", std::forward<SegmentRef>(segment).text);
  fields.emplace_back("speaker", segment.speaker ? Json(std::forward<SegmentRef>(segment).speaker.value()) : Json());
  fields.emplace_back("isEdited", segment.is_edited);
  return out;
}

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
  if (record.waveform) out["waveform"] = waveform_json(*record.waveform);
  out["status"] = std::move(record.status);
  if (record.summary) out["summary"] = std::move(*record.summary);
  if (record.summary_scenario) out["summaryScenario"] = std::move(*record.summary_scenario);
  const bool outdated = record.refined_outdated;
  if (record.refined_text) out["refinedText"] = std::move(*record.refined_text);
  out["source"] = std::move(record.source);
  if (outdated) out["refinedOutdated"] = true;
  if (record.transcription_error) out["transcriptionError"] = std::move(*record.transcription_error);
  return out;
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

Json to_json(const Segment& segment) { return segment_json(segment); }

Json to_json(const Pin& pin) {
  return Json{{"id", pin.id},
              {"recordId", pin.record_id},
              {"timeSecs", pin.time_secs},
              {"label", json_or_null(pin.label)}};
}

Json to_json(const HistoryRecordFull& full) { return to_json(HistoryRecordFull(full)); }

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

std::string open_record_json_text(HistoryRecord&& record) {
  std::string text = dump_json(record_fields_json(std::move(record)));
  text.pop_back();  // the closing brace: the lists follow
  return text;
}

// The same text as dump_json(segment_json(...)) of the segment, each key in its place.
void append_json(std::string& out, const SegmentFields& segment) {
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
  if (segment.speaker) append_json_string(out, *segment.speaker);
  else out += "null";
  out += segment.is_edited ? ",\"isEdited\":true}" : ",\"isEdited\":false}";
}

Json to_json(const HistoryRecordSummary& summary) {
  return Json{{"id", summary.id},
              {"createdAt", summary.created_at},
              {"durationSecs", summary.duration_secs},
              {"language", summary.language},
              {"previewText", summary.preview_text},
              {"status", summary.status},
              {"source", summary.source},
              {"transcriptionError", json_or_null(summary.transcription_error)}};
}

Json to_json(const SearchResult& result) {
  return Json{{"id", result.id},
              {"createdAt", result.created_at},
              {"durationSecs", result.duration_secs},
              {"language", result.language},
              {"snippet", result.snippet}};
}

std::string waveform_text(const std::vector<float>& points) {
  return dump_json(waveform_json(points));
}

std::optional<std::vector<float>> parse_waveform_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  std::vector<float> points;
  if (!json_form::read_value(*parsed, points)) return std::nullopt;
  return points;
}

}  // namespace corvel::history
