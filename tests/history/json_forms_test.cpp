// The JSON forms of the history types and of TranscriptionSegment: what reads, what is
// rejected with which message, and the exact text written.
#include <functional>

#include <gtest/gtest.h>

#include "history/json_forms.h"
#include "history/transcription_segment.h"

namespace corvel::history {
namespace {

// Left without its closing brace so that a case can end it with "}" or append further keys first.
// It holds the nine keys that the "defaults" case shows to be enough; putting a brace here would
// break each text built from it.
constexpr const char* kRecordObject =
    R"({"id":"r1","createdAt":"t","audioPath":"/a.wav","audioCopied":true,"durationSecs":1.5,)"
    R"("language":"english","modelId":"m","fullText":"hi","isEdited":false)";
// Open like the record text, and also without isEdited, so closing it at once gives the "no edit
// mark" error. startTime is written as the integer 1 to show that a whole number reads into a
// double.
constexpr const char* kSegmentObject =
    R"({"id":0,"recordId":"r1","idx":2,"startTime":1,"endTime":2.5,"text":"x")";

// Reads `text` as the page's JSON arrives (strictly parsed) and then as the type; the error
// text of whichever step failed, or "" with the value's check run.
template <class T>
std::string read_with(Result<T> (*reader)(const Json&), const std::string& text,
                      const std::function<void(const T&)>& check) {
  // A text that fails here never reaches the reader, and both steps return their error the same
  // way. A case therefore fixes the message the caller sees, not which of the two steps produced
  // it.
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  auto value = reader(*parsed);
  if (!value) return value.error();
  // Error cases pass {} as their check, which makes an empty std::function; calling one would
  // throw std::bad_function_call. If such a text did read, the "" returned below would differ from
  // the expected message and fail the case.
  if (check) check(*value);
  return "";
}

// One input text and its outcome. An empty error means the text must read, and then check looks at
// the value; with a non-empty error the check is not reached, so it is left empty.
struct RecordCase {
  const char* name;
  std::string text;
  std::string error;
  std::function<void(const HistoryRecord&)> check;
};

// Covers both accepted shapes, an object by key and an array by position. In "wrong type" the keys
// after durationSecs are missing too, yet the bad value is what gets reported, so a wrong value
// found on the way wins over a field found missing at the end.
TEST(HistoryJsonRead, RecordCases) {
  const std::string base = kRecordObject;
  // Fourteen elements in field order with the closing bracket left off: the nine required values,
  // then waveform, status, summary, summaryScenario and refinedText. Source is the 15th and the
  // error reason the 16th. Lengths 14, 15 and 16 read, while 13 and 17 are rejected with different
  // messages.
  const std::string array14 =
      R"(["r1","t","/a.wav",true,1.5,"english","m","hi",false,null,"processing",null,null,"r")";
  const RecordCase cases[] = {
      {"defaults", base + "}", "",
       [](const HistoryRecord& r) {
         EXPECT_EQ(r.id, "r1");
         EXPECT_TRUE(r.audio_copied);
         EXPECT_EQ(r.duration_secs, 1.5);
         // Neither status nor source is in the text, so these two values are defaults of the read.
         // A default stands in only for an absent key: the "null status" case is an error, whereas
         // a null waveform reads as no waveform.
         EXPECT_EQ(r.status, "completed");
         EXPECT_EQ(r.source, "recording");
         EXPECT_FALSE(r.waveform);
         EXPECT_FALSE(r.summary);
         EXPECT_FALSE(r.transcription_error);
       }},
      {"all keys", base + R"(,"waveform":[0.5,1],"status":"processing","summary":"s",)"
                          R"("summaryScenario":"meeting","refinedText":"r","source":"dictation",)"
                          R"("transcriptionError":"No inference backend"})",
       "",
       [](const HistoryRecord& r) {
         // 0.5 and 1 have exact float values, so comparing the vectors with == is sound here.
         EXPECT_EQ(r.waveform, (std::vector<float>{0.5f, 1.0f}));
         EXPECT_EQ(r.status, "processing");
         EXPECT_EQ(r.summary_scenario, "meeting");
         EXPECT_EQ(r.refined_text, "r");
         EXPECT_EQ(r.source, "dictation");
         EXPECT_EQ(r.transcription_error, "No inference backend");
       }},
      {"null waveform", base + R"(,"waveform":null})", "",
       [](const HistoryRecord& r) { EXPECT_FALSE(r.waveform); }},
      {"unknown keys ignored", base + R"(,"extra":[1,2],"Status":"x"})", "",
       [](const HistoryRecord& r) { EXPECT_EQ(r.status, "completed"); }},
      {"null status", base + R"(,"status":null})", "invalid type: null, expected a string", {}},
      {"missing key", R"({"createdAt":"t"})", "missing field `id`", {}},
      {"key case matters", R"({"ID":"r1"})", "missing field `id`", {}},
      {"wrong type",
       R"({"id":"r1","createdAt":"t","audioPath":"/a.wav","audioCopied":true,"durationSecs":"1.5"})",
       "invalid type: string \"1.5\", expected f64", {}},
      {"waveform of text", base + R"(,"waveform":["x"]})",
       "invalid type: string \"x\", expected f32", {}},
      {"duplicate key", base + R"(,"id":"r2"})", "duplicate field `id`", {}},
      {"not an object", "5", "invalid type: integer `5`, expected struct HistoryRecord", {}},
      {"array of 15", array14 + R"(,"dictation"])", "",
       [](const HistoryRecord& r) {
         // In the array form only the position tells the fields apart. These three sit at
         // positions 11, 14 and 15, so a slip of one place in the reader would show up in at least
         // one of them.
         EXPECT_EQ(r.status, "processing");
         EXPECT_EQ(r.refined_text, "r");
         EXPECT_EQ(r.source, "dictation");
       }},
      {"array without source", array14 + "]", "",
       [](const HistoryRecord& r) { EXPECT_EQ(r.source, "recording"); }},
      {"array too short", R"(["r1","t","/a.wav",true,1.5,"english","m","hi",false,null,"x",null,null])",
       "invalid length 13, expected struct HistoryRecord with 16 elements", {}},
      {"array with the reason", array14 + R"(,"dictation","Transcription failed"])", "",
       [](const HistoryRecord& r) { EXPECT_EQ(r.transcription_error, "Transcription failed"); }},
      {"array too long", array14 + R"(,"dictation",null,1])",
       "invalid length 17, expected fewer elements in array", {}},
  };
  for (const RecordCase& c : cases) {
    // All cases share the single expectation below, so without the trace a failure would not say
    // which row it came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_with<HistoryRecord>(read_history_record, c.text, c.check), c.error);
  }
}

// Same contract as RecordCase: an empty error means the text must read and check then runs on the
// segment.
struct SegmentCase {
  const char* name;
  std::string text;
  std::string error;
  std::function<void(const Segment&)> check;
};

// The one-key texts such as {"idx":1.5} also lack id, but the expected message is about idx,
// because a value is judged when it is met and absences only afterwards. 3000000000 is above the
// i32 maximum of 2147483647, so it counts as an invalid value, while 1.5 is an invalid type.
TEST(HistoryJsonRead, SegmentCases) {
  const std::string base = kSegmentObject;
  const SegmentCase cases[] = {
      {"no speaker", base + R"(,"isEdited":false})", "",
       [](const Segment& s) {
         EXPECT_EQ(s.idx, 2);
         EXPECT_EQ(s.start_time, 1.0);
         // A missing speaker key reads as no speaker. The array form is stricter: its null must be
         // present, and since isEdited comes last and has no default, seven elements are too few.
         EXPECT_FALSE(s.speaker);
       }},
      {"speaker", base + R"(,"speaker":"local","isEdited":true})", "",
       [](const Segment& s) {
         EXPECT_EQ(s.speaker, "local");
         EXPECT_TRUE(s.is_edited);
       }},
      {"no edit mark", base + "}", "missing field `isEdited`", {}},
      {"idx too large", R"({"idx":3000000000})", "invalid value: integer `3000000000`, expected i32", {}},
      {"idx fraction", R"({"idx":1.5})", "invalid type: floating point `1.5`, expected i32", {}},
      {"id as text", R"({"id":"7"})", "invalid type: string \"7\", expected i64", {}},
      {"array of 8", R"([5,"r1",3,0,1,"x",null,false])", "",
       [](const Segment& s) {
         // id and idx are both integers, so the array uses 5 and 3 to make a swap of the two
         // positions visible.
         EXPECT_EQ(s.id, 5);
         EXPECT_EQ(s.idx, 3);
         EXPECT_FALSE(s.speaker);
       }},
      {"array of 7", R"([5,"r1",3,0,1,"x",null])",
       "invalid length 7, expected struct Segment with 8 elements", {}},
      {"not an object", "true", "invalid type: boolean `true`, expected struct Segment", {}},
  };
  for (const SegmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_with<Segment>(read_segment, c.text, c.check), c.error);
  }
}

// The list is all or nothing: the first element is complete and the second is {}, and the result
// is an error instead of a list of one. The message is the element's own, with no index added.
TEST(HistoryJsonRead, SegmentListStopsAtTheFirstBadElement) {
  auto parsed = parse_json_strict(std::string("[") + kSegmentObject + R"(,"isEdited":false},{}])");
  ASSERT_TRUE(parsed);
  auto segments = read_segments(*parsed);
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), "missing field `id`");
  // An object in place of the list is refused as a "map", even though it is empty and has no
  // element that could fail.
  EXPECT_EQ(read_segments(Json::object()).error(), "invalid type: map, expected a sequence");
}

// Rows work as in the other two tables, with the check run only for texts that read.
struct TranscriptionCase {
  const char* name;
  std::string text;
  std::string error;
  std::function<void(const TranscriptionSegment&)> check;
};

// These segments use the keys start and end, not startTime and endTime as Segment does. The longer
// names are ignored as unknown keys, so they can stand beside the right ones but cannot replace
// them. Speaker may be missing or null in an object, but an array needs its fourth element even
// when that is null.
TEST(TranscriptionSegmentJson, ReadCases) {
  const TranscriptionCase cases[] = {
      {"integer start, no speaker", R"({"start":3,"end":4.5,"text":"x"})", "",
       [](const TranscriptionSegment& s) {
         EXPECT_EQ(s.start, 3.0);
         EXPECT_EQ(s.end, 4.5);
         EXPECT_EQ(s.text, "x");
         EXPECT_FALSE(s.speaker);
       }},
      {"page's own keys beside", R"({"startTime":0,"start":1,"end":2,"text":"x","speaker":null})", "",
       [](const TranscriptionSegment& s) { EXPECT_EQ(s.start, 1.0); }},
      {"only page keys", R"({"startTime":1,"endTime":2,"text":"x"})", "missing field `start`", {}},
      {"array of four", R"([1,2,"x",null])", "",
       [](const TranscriptionSegment& s) {
         EXPECT_EQ(s.end, 2.0);
         EXPECT_FALSE(s.speaker);
       }},
      {"array with speaker", R"([1,2,"x","remote"])", "",
       [](const TranscriptionSegment& s) { EXPECT_EQ(s.speaker, "remote"); }},
      {"array of three", R"([1,2,"x"])",
       "invalid length 3, expected struct TranscriptionSegment with 4 elements", {}},
      {"array of five", R"([1,2,"x",null,0])", "invalid length 5, expected fewer elements in array", {}},
      {"start as text", R"({"start":"1.0","end":2,"text":"x"})",
       "invalid type: string \"1.0\", expected f64", {}},
      {"text as number", R"({"start":1,"end":2,"text":3})", "invalid type: integer `3`, expected a string", {}},
      {"duplicate key", R"({"start":1,"start":2,"end":2,"text":"x"})", "duplicate field `start`", {}},
      {"neither object nor array", R"("x")",
       "invalid type: string \"x\", expected struct TranscriptionSegment", {}},
  };
  for (const TranscriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_with<TranscriptionSegment>(read_transcription_segment, c.text, c.check), c.error);
  }
}

TEST(HistoryJsonWrite, ExactForms) {
  // audio_copied, status and source are not set, so the expected text also pins their defaults:
  // false, "completed" and "recording". The optional fields stay empty to show which keys then
  // disappear.
  HistoryRecordFull bare;
  bare.record.id = "r1";
  bare.record.created_at = "t";
  bare.record.audio_path = "/a.wav";
  bare.record.duration_secs = 2.0;
  bare.record.language = "english";
  bare.record.model_id = "m";
  bare.record.full_text = "hi";
  bare.record.is_edited = true;
  // Copied after the common fields are filled, so the two outputs differ only by what is set
  // below.
  HistoryRecordFull rich = bare;
  // 0.1f widened to a double would print as 0.10000000149011612. The expected 0.1 shows that the
  // points are written with the shortest digits that identify the float.
  rich.record.waveform = std::vector<float>{0.1f, 1.0f};
  rich.record.summary = "s";
  rich.record.summary_scenario = "meeting";
  rich.record.refined_text = "r";
  rich.record.source = "dictation";
  rich.record.transcription_error = "No inference backend";
  // The braces fill the members by position: id, record id, idx, start, end, text, speaker, edit
  // mark. Reordering the struct would silently change what these values mean wherever the types
  // still fit.
  rich.segments = {Segment{7, "r1", 0, 0.5, 1.25, "x", std::nullopt, false}};
  rich.pins = {Pin{3, "r1", 1.5, std::nullopt}};

  history::ChatConversationFull conversation{
      {"c1", "Title", "llm", "t0", "t1"},
      {ChatMessage{4, "c1", "user", "hello", "t1", std::nullopt}}};

  // Absent values are written in two ways. A record leaves out the keys of its empty waveform,
  // summary, summaryScenario, refinedText and transcriptionError, but speaker, label and metadata
  // are written as null. Whole doubles keep their fraction, so 2 becomes 2.0, and empty segments
  // and pins are still written as [].
  const std::pair<Json, const char*> cases[] = {
      {to_json(bare),
       R"({"id":"r1","createdAt":"t","audioPath":"/a.wav","audioCopied":false,"durationSecs":2.0,)"
       R"("language":"english","modelId":"m","fullText":"hi","isEdited":true,"status":"completed",)"
       R"("source":"recording","segments":[],"pins":[]})"},
      {to_json(rich),
       R"({"id":"r1","createdAt":"t","audioPath":"/a.wav","audioCopied":false,"durationSecs":2.0,)"
       R"("language":"english","modelId":"m","fullText":"hi","isEdited":true,"waveform":[0.1,1.0],)"
       R"("status":"completed","summary":"s","summaryScenario":"meeting","refinedText":"r",)"
       R"("source":"dictation","transcriptionError":"No inference backend",)"
       R"("segments":[{"id":7,"recordId":"r1","idx":0,"startTime":0.5,)"
       R"("endTime":1.25,"text":"x","speaker":null,"isEdited":false}],)"
       R"("pins":[{"id":3,"recordId":"r1","timeSecs":1.5,"label":null}]})"},
      {to_json(HistoryRecordFull{bare.record, {Segment{8, "r1", 1, 2.0, 3.0, "y", "local", true}}, {}}),
       R"({"id":"r1","createdAt":"t","audioPath":"/a.wav","audioCopied":false,"durationSecs":2.0,)"
       R"("language":"english","modelId":"m","fullText":"hi","isEdited":true,"status":"completed",)"
       R"("source":"recording","segments":[{"id":8,"recordId":"r1","idx":1,"startTime":2.0,)"
       R"("endTime":3.0,"text":"y","speaker":"local","isEdited":true}],"pins":[]})"},
      {to_json(conversation),
       R"({"id":"c1","title":"Title","modelId":"llm","createdAt":"t0","updatedAt":"t1",)"
       R"("messages":[{"id":4,"conversationId":"c1","role":"user","content":"hello",)"
       R"("createdAt":"t1","metadata":null}]})"},
      {to_json(ChatConversationSummary{"c1", "Title", "llm", "t1", "hello"}),
       R"({"id":"c1","title":"Title","modelId":"llm","updatedAt":"t1","previewText":"hello"})"},
      {to_json(TranscriptionSegment{1, 2.5, "x", std::nullopt}),
       R"({"start":1.0,"end":2.5,"text":"x","speaker":null})"},
      {to_json(TranscriptionSegment{0, 1, "y", "local"}),
       R"({"start":0.0,"end":1.0,"text":"y","speaker":"local"})"},
  };
  // The comparison is on the text, not on parsed values, so key order, spacing and number format
  // all count. Moving a key in a writer fails here even though the JSON would mean the same.
  for (const auto& [value, expected] : cases) EXPECT_EQ(dump_json(value), expected);
}

// The list and search answers are written as text; a row's strings may hold anything a record's
// text holds, and each text must read back as the value it came from.
TEST(HistoryJsonWrite, ListAndSearchTextsAreTheExactForms) {
  const std::pair<std::string, const char*> cases[] = {
      {to_json_text(std::vector<HistoryRecordSummary>{}), "[]"},
      {to_json_text(std::vector<HistoryRecordSummary>{
           {"r1", "t", 3.5, "english", "pre", "processing", "dictation", std::nullopt},
           {"r2", "t", 60.0, "english", "", "completed", "recording", "No inference backend"}}),
       R"([{"id":"r1","createdAt":"t","durationSecs":3.5,"language":"english","previewText":"pre",)"
       R"("status":"processing","source":"dictation","transcriptionError":null},)"
       R"({"id":"r2","createdAt":"t","durationSecs":60.0,"language":"english","previewText":"",)"
       R"("status":"completed","source":"recording","transcriptionError":"No inference backend"}])"},
      {to_json_text(std::vector<HistoryRecordSummary>{
           {"r1", "t", 0.1, "english", "say \"hi\"\\\n\x01 caf\xc3\xa9 \xff", "completed", "recording",
            std::nullopt}}),
       "[{\"id\":\"r1\",\"createdAt\":\"t\",\"durationSecs\":0.1,\"language\":\"english\","
       "\"previewText\":\"say \\\"hi\\\"\\\\\\n\\u0001 caf\xc3\xa9 \xef\xbf\xbd\",\"status\":\"completed\","
       "\"source\":\"recording\",\"transcriptionError\":null}]"},
      {to_json_text(std::vector<SearchResult>{}), "[]"},
      {to_json_text(std::vector<SearchResult>{{"r1", "t", 3.5, "english", "<mark>hi</mark>"},
                                              {"r2", "u", 1e-7, "german", "...\"x\"..."}}),
       R"([{"id":"r1","createdAt":"t","durationSecs":3.5,"language":"english",)"
       R"("snippet":"<mark>hi</mark>"},{"id":"r2","createdAt":"u","durationSecs":1e-07,)"
       R"("language":"german","snippet":"...\"x\"..."}])"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(text, expected);
    // Guards against an expected text that is itself malformed: equality alone would accept the
    // same mistake on both sides.
    EXPECT_TRUE(parse_json_strict(text)) << text;
  }
}

TEST(HistoryJsonWrite, WaveformTextIsShortestAndReadsBack) {
  // 0.33333334 needs all eight digits to name its float, while 0.1 needs one. Together they catch
  // a writer with a fixed precision, which would either lose the first or pad the second.
  const std::vector<float> points = {0.0f, 0.1f, 0.33333334f, 1.0f};
  EXPECT_EQ(waveform_text(points), "[0.0,0.1,0.33333334,1.0]");
  // Exact equality is intended: the shortest text that identifies a float must give back the same
  // float, with no tolerance.
  EXPECT_EQ(parse_waveform_text(waveform_text(points)), points);
}

}  // namespace
}  // namespace corvel::history
