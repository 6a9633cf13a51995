/*
 * Checks how the JSON bodies of the server's answers become typed records and how some records are
 * written back as JSON. Bodies go straight into the parse functions as text, so neither a server
 * nor a connection is involved. The tables pair good and bad bodies with the expected outcome,
 * mostly at the edges of number ranges and for missing, null or repeated keys. The later tests
 * follow alignment segments and chat statistics through parsing and out again, where absent values
 * must appear as null.
 */
#include "service/protocol_records.h"

#include <gtest/gtest.h>

namespace corvel::service {
namespace {

// Every answer record is read by the same rules; one table of bodies that must not parse.
TEST(ProtocolRecords, RejectAnyBodyThatIsNotExactlyTheRecord) {
  // The health record stands for the others here. Each body differs from a valid one in one
  // respect, which the first column names for the failure output.
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"not JSON", "model_loaded"},
      {"not an object", "[true]"},
      {"trailing data", R"({"status":"ok","model_loaded":true} x)"},
      {"a key twice", R"({"status":"ok","model_loaded":true,"model_loaded":false})"},
      {"required key missing", R"({"status":"ok"})"},
      {"wrong type", R"({"status":"ok","model_loaded":"true"})"},
      {"required key null", R"({"status":null,"model_loaded":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_health_response(c.body).ok()) << c.what;
  }
  // The counterpart to the table: spaces around the object, another key order and an unknown key
  // are accepted.
  const auto health = parse_health_response(R"( {"model_loaded":true,"status":"ok","extra":[1]} )");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_TRUE(health->model_loaded);
  EXPECT_EQ(health->status, "ok");
}

TEST(ProtocolRecords, FailuresNameTheKey) {
  // The name is the key as it stands in the JSON, so the text can be matched with the body.
  EXPECT_EQ(parse_transcription_response(R"({"text":"a","language":"en"})").error(),
            "missing field `processing_time`");
  EXPECT_EQ(parse_transcription_response(R"({"text":1,"language":"en","processing_time":1})").error(),
            "invalid type for field `text`: expected a string");
}

TEST(ProtocolRecords, NumbersFollowTheirFieldTypes) {
  // sample_count is a 64-bit integer without a sign: 18446744073709551615 is its largest value and
  // one more is refused, as is 3.0, which is written as a fraction. The duration takes whole
  // numbers and fractions, but no string.
  const struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"wav_path":"/t/a.wav","duration":2,"sample_count":32000})", true},
      {R"({"wav_path":"/t/a.wav","duration":2.5,"sample_count":18446744073709551615})", true},
      {R"({"wav_path":"/t/a.wav","duration":2,"sample_count":-1})", false},
      {R"({"wav_path":"/t/a.wav","duration":2,"sample_count":3.0})", false},
      {R"({"wav_path":"/t/a.wav","duration":2,"sample_count":18446744073709551616})", false},
      {R"({"wav_path":"/t/a.wav","duration":"2","sample_count":1})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prepare_response(c.body).ok(), c.ok) << c.body;
}

TEST(ProtocolRecords, AlignmentSegmentsKeepServerOrderAndNeverASpeaker) {
  // The first segment brings a speaker, which is dropped. A confidence that is null and one that
  // is missing both end up as no value.
  const auto alignment = parse_alignment_response(R"({
    "text": "hello world", "language": "English", "processing_time": 0.25,
    "segments": [
      {"text": "hello", "start_time": 0, "end_time": 0.5, "confidence": 0.75, "speaker": "A"},
      {"text": "world", "start_time": 0.5, "end_time": 1, "confidence": null},
      {"text": "!", "start_time": 1, "end_time": 1.5}
    ]})");
  ASSERT_TRUE(alignment.ok()) << alignment.error();
  // Must hold before the elements are read by index.
  ASSERT_EQ(alignment->segments.size(), 3u);
  // 0.75 has an exact binary form, so comparing the float for equality is sound here.
  EXPECT_EQ(alignment->segments[0], (AlignmentSegment{"hello", 0, 0.5, 0.75f, std::nullopt}));
  EXPECT_EQ(alignment->segments[1], (AlignmentSegment{"world", 0.5, 1, std::nullopt, std::nullopt}));
  EXPECT_EQ(alignment->segments[2].confidence, std::nullopt);

  // Times are kept as floating-point numbers, so the 1 in the body is written back as 1.0. Keys
  // without a value are written as null and not left out.
  EXPECT_EQ(dump_json(to_json(alignment->segments[1])),
            R"({"text":"world","start_time":0.5,"end_time":1.0,"confidence":null,"speaker":null})");
  EXPECT_EQ(dump_json(to_json(alignment->segments[0])),
            R"({"text":"hello","start_time":0.0,"end_time":0.5,"confidence":0.75,"speaker":null})");
  // One segment without its times fails the whole answer; it is not skipped.
  EXPECT_FALSE(parse_alignment_response(
                   R"({"text":"","language":"","processing_time":0,"segments":[{"text":"x"}]})")
                   .ok());
}

TEST(ProtocolRecords, SummarizeEventsNeedTokenAndDone) {
  // token and done are required, the rest may be missing or null. token_count has 32 bits without
  // a sign, so 4294967296 (2^32) is refused. An error object has neither required key and
  // therefore does not pass as an event.
  const struct {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"token":"a","done":false})", true},
      {R"({"token":"","done":true,"full_text":"all","token_count":3,"prompt_chars":10,
           "elapsed_seconds":1,"tokens_per_second":2.5,"model_type":"qwen3","model_path":"/m"})",
       true},
      {R"({"token":"a","done":true,"full_text":null,"token_count":null})", true},
      {R"({"error":"model crashed"})", false},
      {R"({"token":"a"})", false},
      {R"({"token":"a","done":false,"token_count":4294967296})", false},
      {R"({"token":"a","done":false,"token_count":-1})", false},
      {R"([error])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_summarize_event(c.json).ok(), c.ok) << c.json;
}

TEST(ProtocolRecords, ChatStatsAreWrittenWithAllSixKeys) {
  // Incoming keys use underscores, such as token_count, while the written ones are in camel case,
  // such as tokenCount.
  EXPECT_EQ(dump_json(to_json(ChatStats{})),
            R"({"tokenCount":null,"promptChars":null,"elapsedSeconds":null,)"
            R"("tokensPerSecond":null,"modelType":null,"modelPath":null})");
  const auto event = parse_summarize_event(
      R"({"token":"","done":true,"token_count":7,"tokens_per_second":3.5,"model_type":"qwen3"})");
  ASSERT_TRUE(event.ok());
  // Only statistics are taken over from the event: token and done do not appear, and values the
  // event lacked become null.
  EXPECT_EQ(dump_json(to_json(chat_stats(*event))),
            R"({"tokenCount":7,"promptChars":null,"elapsedSeconds":null,)"
            R"("tokensPerSecond":3.5,"modelType":"qwen3","modelPath":null})");
}

}  // namespace
}  // namespace corvel::service
