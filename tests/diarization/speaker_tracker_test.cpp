// The live speaker tracker with the toolkit's real embedding manager: its rules with chosen
// embeddings, and the toolkit's real extractor on the stand-in model.
#include "diarization/speaker_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace corvel::diarization {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint32_t kRate = 16000;
constexpr std::size_t kDimension = 12;

using Embedding = std::vector<float>;

Embedding axis(std::size_t index, float length = 1) {
  Embedding e(kDimension, 0);
  e[index] = length;
  return e;
}

// Cosine `score` with axis(0), turned towards axis(1).
Embedding at_score(float score) {
  Embedding e(kDimension, 0);
  e[0] = score;
  e[1] = std::sqrt(1 - score * score);
  return e;
}

// Hands out the embedding registered for the audio's first sample value; other values fail.
class ChosenEmbeddings final : public EmbeddingExtractor {
 public:
  explicit ChosenEmbeddings(std::map<int, Embedding> by_voice) : by_voice_(std::move(by_voice)) {}

  std::size_t dimension() const override { return kDimension; }
  Result<std::vector<float>> compute(std::span<const float> samples, std::uint32_t) override {
    const auto found = by_voice_.find(static_cast<int>(samples.front()));
    if (found == by_voice_.end()) return fail("no embedding came back");
    return found->second;
  }

 private:
  std::map<int, Embedding> by_voice_;
};

std::vector<float> voice(int number, std::size_t count = kRate) {
  return std::vector<float>(count, static_cast<float>(number));
}

struct Turn {
  int voice;
  std::optional<std::string> label;
};

void expect_labels(const std::map<int, Embedding>& embeddings, const std::vector<Turn>& turns) {
  auto tracker = SpeakerTracker::with_extractor(std::make_unique<ChosenEmbeddings>(embeddings));
  ASSERT_TRUE(tracker.ok()) << tracker.error();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    EXPECT_EQ(tracker->identify(voice(turns[i].voice), kRate), turns[i].label) << "turn " << i;
  }
}

TEST(SpeakerTracker, VoicesAreNumberedInTheOrderTheyAreFirstHeard) {
  expect_labels({{1, axis(0)}, {2, axis(1)}, {3, axis(2)}, {4, at_score(0.9f)}},
                {{1, "Speaker 1"},
                 {2, "Speaker 2"},
                 {1, "Speaker 1"},
                 {3, "Speaker 3"},
                 {4, "Speaker 1"},  // close to the first voice
                 {2, "Speaker 2"},
                 {3, "Speaker 3"}});
}

TEST(SpeakerTracker, TheFirstVoiceIsSpeakerOneWhateverItScores) {
  expect_labels({{1, at_score(0.1f)}}, {{1, "Speaker 1"}});
}

TEST(SpeakerTracker, StretchesShorterThanOneSecondGetNoLabel) {
  auto tracker = SpeakerTracker::with_extractor(
      std::make_unique<ChosenEmbeddings>(std::map<int, Embedding>{{1, axis(0)}}));
  ASSERT_TRUE(tracker.ok());
  EXPECT_EQ(tracker->identify(voice(1, 14'400), kRate), std::nullopt);
  EXPECT_EQ(tracker->identify(voice(1, 15'999), kRate), std::nullopt);
  EXPECT_EQ(tracker->identify(voice(1, 16'000), kRate), "Speaker 1");
}

// Voice 2 scores against Speaker 1 as the case says; voice 3 points the way voice 2 leans but
// shares nothing with voice 1, so it matches Speaker 1 only if voice 2 was added to it.
struct ReinforceCase {
  float score;
  const char* third_voice_label;
};

TEST(SpeakerTracker, AConfidentMatchAddsTheEmbeddingAWeakOneDoesNot) {
  const std::vector<ReinforceCase> cases = {
      {0.3f, "Speaker 2"},   // weak: matched, not added
      {0.39f, "Speaker 2"},  // weak
      {0.41f, "Speaker 1"},  // confident: added
      {0.6f, "Speaker 1"},
  };
  for (const ReinforceCase& c : cases) {
    SCOPED_TRACE(c.score);
    expect_labels({{1, axis(0)}, {2, at_score(c.score)}, {3, axis(1)}},
                  {{1, "Speaker 1"}, {2, "Speaker 1"}, {3, c.third_voice_label}});
  }
}

TEST(SpeakerTracker, AddingToAVoiceKeepsTheOthersWhereTheyWere) {
  // Speaker 1 is registered anew in the toolkit after Speakers 2 and 3.
  expect_labels({{1, axis(0)}, {2, axis(2)}, {3, axis(3)}, {4, at_score(0.8f)}},
                {{1, "Speaker 1"},
                 {2, "Speaker 2"},
                 {3, "Speaker 3"},
                 {4, "Speaker 1"},
                 {2, "Speaker 2"},
                 {3, "Speaker 3"},
                 {1, "Speaker 1"},
                 {4, "Speaker 1"}});
}

TEST(SpeakerTracker, ANinthVoiceGetsTheClosestOfTheEight) {
  std::map<int, Embedding> embeddings;
  std::vector<Turn> turns;
  for (int i = 1; i <= 8; ++i) {
    embeddings[i] = axis(static_cast<std::size_t>(i));
    turns.push_back({i, "Speaker " + std::to_string(i)});
  }
  Embedding ninth = axis(10);
  ninth[3] = 0.2f;  // scores about 0.2 with Speaker 3, under the 0.25 a match needs
  embeddings[9] = ninth;
  turns.push_back({9, "Speaker 3"});
  Embedding unlike_all = axis(11);
  for (std::size_t i = 1; i <= 8; ++i) unlike_all[i] = -1;  // below 0 with every voice
  embeddings[10] = unlike_all;
  turns.push_back({10, std::nullopt});
  expect_labels(embeddings, turns);
}

TEST(SpeakerTracker, AFailedRegistrationStillUsesItsNumber) {
  // Voice 3's embedding has the wrong length, so registering it as Speaker 3 fails.
  expect_labels({{1, axis(0)}, {2, axis(1)}, {3, Embedding(kDimension - 1, 1)}, {4, axis(2)}},
                {{1, "Speaker 1"}, {2, "Speaker 2"}, {3, std::nullopt}, {4, "Speaker 4"}});
}

TEST(SpeakerTracker, AFailedEmbeddingGivesNoLabelAndUsesNoNumber) {
  expect_labels({{1, axis(0)}}, {{7, std::nullopt}, {1, "Speaker 1"}});
}

// The toolkit's extractor on the stand-in model: tones of one pitch give one direction,
// another pitch an unrelated one.
std::vector<float> tone(double frequency, double amplitude) {
  std::vector<float> samples(kRate * 3 / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * i / kRate));
  }
  return samples;
}

class RealExtractor : public ::testing::Test {
 protected:
  std::filesystem::path models_dir() const { return folder_.path(); }
  void install(const std::string& contents) {
    test::write_file(folder_.path() / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
                     contents);
  }

  test::TempFolder folder_;
};

TEST_F(RealExtractor, TracksVoicesThroughTheToolkit) {
  install(test::read_file(std::string(CORVEL_STAND_IN_MODELS_DIR) + "/stand_in_embedding.onnx"));
  auto tracker = SpeakerTracker::create(models_dir());
  ASSERT_TRUE(tracker.ok()) << tracker.error();
  EXPECT_EQ(tracker->identify(tone(440, 0.3), kRate), "Speaker 1");
  EXPECT_EQ(tracker->identify(tone(440, 0.1), kRate), "Speaker 1");
  EXPECT_EQ(tracker->identify(tone(2500, 0.3), kRate), "Speaker 2");
  EXPECT_EQ(tracker->identify(tone(440, 0.2), kRate), "Speaker 1");
  EXPECT_EQ(tracker->identify(tone(2500, 0.3), 8000), "Speaker 3")
      << "the rate given is the rate the toolkit hears";
}

TEST_F(RealExtractor, AMissingModelAsksForItsDownload) {
  const auto tracker = SpeakerTracker::create(models_dir());
  ASSERT_FALSE(tracker.ok());
  EXPECT_EQ(tracker.error(),
            "Embedding model not found. Download "
            "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx to ~/.corvel-voice/models/");
}

TEST_F(RealExtractor, AModelTheToolkitCannotLoadIsAnErrorNotACrash) {
  install("not an onnx model");
  const auto tracker = SpeakerTracker::create(models_dir());
  ASSERT_FALSE(tracker.ok());
  EXPECT_THAT(tracker.error(), StartsWith("Failed to create embedding extractor: "));
  EXPECT_THAT(tracker.error(), HasSubstr("Protobuf parsing failed"));
}

}  // namespace
}  // namespace corvel::diarization
