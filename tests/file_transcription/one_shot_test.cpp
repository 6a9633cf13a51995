// transcribe_file and align_audio against the stand-in server.
#include "file_transcription/one_shot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "file_transcription/job_fixture.h"

namespace corvel::file_transcription {
namespace {

using namespace testing;

class OneShot : public JobFixture {
 protected:
  fs::path tone_file() {
    const fs::path chosen = root_.path() / "talk.wav";
    test::write_tone_wav(chosen, 3.0, [](double) { return 8000.0; });
    return chosen;
  }
};

TEST_F(OneShot, AlignedSegmentsOfTheWholeFileWithoutSpeakers) {
  download_aligner();
  start_server({{"/transcribe", {transcription(" Whole file. ")}},
                {"/align", {alignment({{"Whole", 0.5, 1.0}, {"file.", 1.0, 1.5}})}}});
  const auto chosen = tone_file();
  auto reply = transcribe_file(context(), chosen.string(), options(true, "auto"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The text keeps its outer blanks, so the reply is not trimmed. Speakers are null because
  // options() leaves diarization off by default.
  EXPECT_EQ(*reply, (Json{{"text", " Whole file. "},
                          {"segments", Json::array({segment(0.5, 1.0, "Whole"),
                                                    segment(1.0, 1.5, "file.")})},
                          {"speakers", nullptr}}));
  // The chosen file itself is transcribed, with the language key unmapped.
  const auto transcribed = requests("/transcribe");
  ASSERT_EQ(transcribed.size(), 1u);
  EXPECT_EQ(transcribed[0]["params"]["path"], chosen.string());
  EXPECT_EQ(transcribed[0]["params"]["language"], "Auto");
}

// A server error on /align costs only the segments: the command still succeeds and hands back the
// text it already had from /transcribe.
TEST_F(OneShot, AFailedAlignmentRepliesWithoutSegments) {
  download_aligner();
  start_server({{"/transcribe", {transcription("text")}}, {"/align", {failure(500, "no")}}});
  auto reply = transcribe_file(context(), tone_file().string(), options(true));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (Json{{"text", "text"}, {"segments", nullptr}, {"speakers", nullptr}}));
}

TEST_F(OneShot, DiarizationWithoutAlignmentListsTheSpeakers) {
  install_speaker_models();
  const fs::path wav = root_.path() / "dialogue.wav";
  test::write_dialogue(root_.path() / "parts", wav);
  start_server({{"/transcribe", {transcription("dialogue")}}});
  // Aligner off, diarization on. With no segments to carry a speaker, the labels come back as a
  // list of their own beside the text.
  auto reply = transcribe_file(context(), wav.string(), options(false, "english", true));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(*reply, (Json{{"text", "dialogue"}, {"segments", nullptr},
                          {"speakers", Json::array({"Speaker 0", "Speaker 1"})}}));
}

TEST_F(OneShot, FailuresOfTheCommand) {
  auto without_model = options(true);
  without_model.model_id.reset();
  // No server is held yet, so the start callback would fail with its own message. Getting the
  // model error instead shows that the missing id is reported before a start is tried.
  auto reply = transcribe_file(context(), "/x.wav", without_model);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "No model specified");
  // Replaces the idle manager that context() created for the call above. The queued status and
  // body must both reappear in the error text.
  start_server({{"/transcribe", {failure(500, "broken")}}});
  reply = transcribe_file(context(), tone_file().string(), options(false));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Transcription failed (500 Internal Server Error): broken");
}

TEST_F(OneShot, AlignAudioNeedsARunningServerAndRepliesItsAnswer) {
  // service() creates a manager without starting it, and align_audio gets no start callback, so it
  // can only refuse.
  auto reply = align_audio(service(), "/x.wav", "text", std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Service not running. Please transcribe a file first to start the service.");
  // Answers leave the queue in order: the first call gets the alignment, the second the 422.
  start_server({{"/align", {alignment({{"text", 0, 1}}), failure(422, "bad audio")}}});
  reply = align_audio(service(), "/x.wav", "text", std::nullopt);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ((*reply)["segments"][0]["text"], "text");
  // The call gave no language, yet the request carries English as the default.
  EXPECT_EQ(requests("/align")[0]["params"]["language"], "English");
  reply = align_audio(service(), "/x.wav", "text", "german");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Alignment failed (422 Unprocessable Content): bad audio");
}

}  // namespace
}  // namespace corvel::file_transcription
