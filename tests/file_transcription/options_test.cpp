// The reader of the pages' transcription options.
#include "file_transcription/transcription_options.h"

#include <gtest/gtest.h>

namespace corvel::file_transcription {
namespace {

// Checks that the options reader accepts both an object with named keys and an array with the
// values by position, and that it turns bad input into an error text instead of options. In an
// object, a null model_id and an absent language both read as empty, and the unknown key is
// ignored.
TEST(TranscriptionOptions, ObjectsAndArraysInDeclarationOrder) {
  auto read = read_transcription_options(Json::parse(
      R"({"model_type":"qwen3","model_id":null,"enable_diarization":true,"enable_aligner":false,"extra":1})"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->model_type, "qwen3");
  EXPECT_FALSE(read->model_id);
  EXPECT_FALSE(read->language);
  EXPECT_TRUE(read->enable_diarization);
  EXPECT_FALSE(read->enable_aligner);
  // Positions stand for model_type, model_id, language, enable_diarization and enable_aligner. The
  // two flags differ, so swapping them would be noticed.
  read = read_transcription_options(Json::parse(R"(["qwen3","m","english",false,true])"));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->model_id, "m");
  EXPECT_EQ(read->language, "english");
  EXPECT_TRUE(read->enable_aligner);
}

TEST(TranscriptionOptions, RejectionsNameTheProblem) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Each input has one fault. The second and third also lack model_id, but the error names the
  // absent flag, since only the optional fields may be left out. A number for model_id is refused
  // although null is accepted, and a short array is refused for its length, not for a missing
  // field.
  for (const Case& c : {
           Case{R"({"model_id":"m","enable_diarization":true,"enable_aligner":true})",
                "missing field `model_type`"},
           Case{R"({"model_type":"q","enable_aligner":true})", "missing field `enable_diarization`"},
           Case{R"({"model_type":"q","enable_diarization":false})", "missing field `enable_aligner`"},
           Case{R"({"model_type":"q","enable_diarization":"yes","enable_aligner":true})",
                "invalid type: string \"yes\", expected a boolean"},
           Case{R"({"model_type":"q","model_id":7,"enable_diarization":true,"enable_aligner":true})",
                "invalid type: integer `7`, expected a string"},
           Case{R"("qwen3")", "invalid type: string \"qwen3\", expected struct TranscriptionOptions"},
           Case{R"(["qwen3","m"])",
                "invalid length 2, expected struct TranscriptionOptions with 5 elements"},
       }) {
    auto read = read_transcription_options(Json::parse(c.json));
    ASSERT_FALSE(read.ok()) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace corvel::file_transcription
