/*
 * Pins down the model catalog: which models it lists and in what order, how an entry becomes JSON,
 * and which languages a model type gets. The lists are mostly compared by id, since identity and
 * order are what callers see first. The catalog functions hand out copies, so a test may change
 * its list without touching another's.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "models/model_info.h"

namespace corvel::models {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Keeps order and duplicates, which the order check and the uniqueness check rely on.
std::vector<std::string> ids_of(const std::vector<ModelInfo>& models) {
  std::vector<std::string> ids;
  for (const auto& model : models) ids.push_back(model.id);
  return ids;
}

const std::vector<std::string> kWhisperLanguages = {"english", "chinese", "japanese", "korean",
                                                    "spanish", "french",  "german"};

TEST(Catalog, AvailableModelsAreTheTenSpeechAndLanguageModelsInOrder) {
  const auto models = get_available_models();
  EXPECT_THAT(
      ids_of(models),
      ElementsAre("qwen3-asr-1.7b", "whisper-base", "whisper-large-v3", "whisper-large-v3-turbo",
                  "qwen3.5-4b-4bit", "qwen3.5-9b-4bit", "qwen3.5-27b-4bit", "qwen3.5-35b-a3b-4bit",
                  "gemma-4-31b-it-4bit", "gemma-4-26b-a4b-it-4bit"));
  EXPECT_TRUE(std::none_of(models.begin(), models.end(), [](const ModelInfo& model) {
    return model.category == ModelCategory::Aligner;
  }));
}

TEST(Catalog, AllModelsAppendTheAlignerAndKeepIdsUnique) {
  const auto all = get_all_models();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.back().id, "qwen3-forced-aligner-0.6b-bf16");
  EXPECT_EQ(all.back(), get_aligner_model());
  const auto ids = ids_of(all);
  // A set drops duplicates, so it is smaller than the list as soon as two entries share an id.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(Catalog, JsonOfTheFirstEntryKeepsItsKeyOrderAndTypes) {
  const Json json = to_json(get_available_models().front());
  std::vector<std::string> keys;
  // Keys are read by iteration, so a changed order fails the test even when the keys themselves
  // are right.
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ElementsAre("id", "name", "description", "hf_repo", "category", "size",
                                "size_bytes", "model_type", "languages"));
  EXPECT_EQ(json["category"], "asr");
  EXPECT_EQ(json["size"], "medium");
  EXPECT_TRUE(json["size_bytes"].is_number_integer());
  EXPECT_EQ(json["size_bytes"].get<std::uint64_t>(), 3'400'000'000u);
  EXPECT_EQ(json["languages"].size(), 23u);
}

TEST(Catalog, SizesBeyondThirtyTwoBitsAreWrittenWhole) {
  const auto models = get_available_models();
  const auto moe = std::find_if(models.begin(), models.end(), [](const ModelInfo& model) {
    return model.id == "qwen3.5-35b-a3b-4bit";
  });
  ASSERT_NE(moe, models.end());
  // 18500000000 is above 4294967295, the largest unsigned 32-bit value, so a narrower type could
  // not hold it. Searching the dumped text also rules out an exponent form.
  EXPECT_NE(to_json(*moe).dump().find(R"("size_bytes":18500000000)"), std::string::npos);
}

TEST(Catalog, SupportedModelsAreTheSortedDistinctSpeechModelTypes) {
  EXPECT_THAT(get_supported_models(), ElementsAre("qwen3", "whisper"));
}

TEST(Catalog, SupportedLanguagesComeFromTheFirstEntryOfTheExactType) {
  struct Case {
    std::string model_type;
    std::vector<std::string> expected;
  };
  // Types match by exact spelling: Whisper with a capital finds no entry and gets the fallback,
  // english alone, as does an empty type.
  const std::vector<Case> cases = {
      {"whisper", kWhisperLanguages},
      {"Whisper", {"english"}},
      {"qwen3_5", {"english", "chinese", "japanese", "korean", "french", "german", "spanish"}},
      {"qwen3_forced_aligner", {"english"}},
      {"", {"english"}},
  };
  for (const auto& [model_type, expected] : cases) {
    EXPECT_THAT(get_supported_languages(model_type), ElementsAreArray(expected)) << model_type;
  }
  EXPECT_EQ(get_supported_languages("qwen3").front(), "english");
  EXPECT_EQ(get_supported_languages("qwen3").size(), 23u);
}

TEST(Catalog, EachCallReturnsAnIndependentCopy) {
  auto first = get_available_models();
  // Both a plain field and a nested list are changed, so storage shared at either level would show
  // up in the second call.
  first[0].name = "changed";
  first[1].languages.clear();
  const auto second = get_available_models();
  EXPECT_EQ(second[0].name, "Qwen3 ASR");
  EXPECT_THAT(second[1].languages, ElementsAreArray(kWhisperLanguages));
}

}  // namespace
}  // namespace corvel::models
