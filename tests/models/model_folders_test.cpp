/*
 * Plants markers and files in a temporary cache and checks what is derived from them: downloaded,
 * partial, path, status, chosen language model and deletion. The state comes from the disk at each
 * call, so a test can ask, plant and ask again. Asking may itself write: a folder accepted without
 * a marker receives one.
 */
#include "models/model_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace corvel::models {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_file;

class ModelFolders : public ::testing::Test {
 protected:
  fs::path folder(const std::string& id) const { return cache_ / id; }
  const TempFolder temp_;
  // Only named, not created, so a test that plants nothing also covers a cache that does not
  // exist.
  const fs::path cache_ = temp_.path() / "cache";
};

TEST_F(ModelFolders, DownloadedAndPartialFollowTheMarkerAndTheFallback) {
  struct Case {
    std::string name;
    std::vector<std::string> entries;  // a trailing "/" makes a folder
    bool downloaded;
    bool partial;
    bool marker_afterwards;
  };
  // The completion marker decides first, even beside an in-progress one. Without it, config.json
  // together with weights is enough, judged by name, so config.json may even be a folder. The
  // in-progress marker switches that fallback off.
  const std::vector<Case> cases = {
      {"marker alone", {".download_complete"}, true, false, true},
      {"config and weights", {"config.json", "model.safetensors"}, true, false, true},
      {"config and sharded weights",
       {"config.json", "model.safetensors.index.json"},
       true,
       false,
       true},
      {"config as a folder", {"config.json/", "weights"}, true, false, true},
      {"config alone", {"config.json"}, false, true, false},
      {"weights alone", {"weights.safetensors"}, false, true, false},
      {"empty folder", {}, false, false, false},
      {"unfinished download",
       {".download_in_progress", "config.json", "model.safetensors"},
       false,
       true,
       false},
      {"marked re-download", {".download_in_progress", ".download_complete"}, true, false, true},
  };
  for (const auto& [name, entries, downloaded, partial, marker_afterwards] : cases) {
    SCOPED_TRACE(name);
    const fs::path model = folder("whisper-base");
    // Removed for each case, because a marker written by the fallback would make the next one
    // count as downloaded.
    fs::remove_all(model);
    fs::create_directories(model);
    for (const std::string& entry : entries) {
      if (entry.ends_with('/')) {
        fs::create_directories(model / entry);
      } else {
        write_file(model / entry);
      }
    }
    EXPECT_EQ(is_model_downloaded(cache_, "whisper-base"), downloaded);
    EXPECT_EQ(is_model_partial(cache_, "whisper-base"), partial);
    EXPECT_EQ(get_model_path(cache_, "whisper-base").has_value(), downloaded);
    // Has to follow the questions above: in the cases accepted by the fallback, they are what
    // creates the marker.
    EXPECT_EQ(fs::exists(model / ".download_complete"), marker_afterwards);
  }
}

TEST_F(ModelFolders, AMissingFolderIsNeitherDownloadedNorPartialAndHasNoPath) {
  EXPECT_FALSE(is_model_downloaded(cache_, "whisper-base"));
  EXPECT_FALSE(is_model_partial(cache_, "whisper-base"));
  // Index 1 is whisper-base in the catalog's order. A missing folder gives a JSON null, not an
  // empty path.
  const auto lines = get_all_model_status(cache_, {});
  EXPECT_TRUE(to_json(lines.at(1))["localPath"].is_null());
}

TEST_F(ModelFolders, IdsThatNameNoPlainFolderTouchNothing) {
  // Each planted folder would count as downloaded if the id reached it.
  write_file(cache_ / ".download_complete");
  write_file(temp_.path() / ".download_complete");
  write_file(cache_ / "a" / "b" / ".download_complete");
  write_file(cache_ / "x" / ".download_complete");
  // "." and "../cache" lead to the cache itself, ".." to its parent and "a/b" to a nested folder.
  // The last id has a NUL inside, kept by the explicit length 3; cut at the NUL it would name the
  // planted folder "x".
  const std::vector<std::string> ids = {"", ".", "..", "a/b", "../cache", std::string("x\0y", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_model_downloaded(cache_, id));
    EXPECT_FALSE(is_model_partial(cache_, id));
    EXPECT_FALSE(get_model_path(cache_, id));
    // Deleting such an id reports success and removes nothing, which the checks after the loop
    // confirm.
    EXPECT_TRUE(delete_model(cache_, id).ok());
  }
  EXPECT_TRUE(fs::exists(cache_ / ".download_complete"));
  EXPECT_TRUE(fs::exists(temp_.path() / ".download_complete"));
  EXPECT_TRUE(fs::exists(cache_ / "a" / "b" / ".download_complete"));
  EXPECT_TRUE(fs::exists(cache_ / "x" / ".download_complete"));
}

TEST_F(ModelFolders, StatusListsTheTenModelsAndHidesPartialWhileDownloading) {
  write_file(folder("whisper-base") / "config.json");
  write_file(folder("whisper-large-v3") / "config.json");
  write_file(folder("qwen3-asr-1.7b") / ".download_complete");
  // Both whisper folders hold just a config, which is a partial state. Only whisper-base is passed
  // as downloading, so the two differ in that alone.
  const auto lines = get_all_model_status(cache_, {"whisper-base"});

  std::vector<std::string> ids;
  for (const auto& line : lines) ids.push_back(line.id);
  std::vector<std::string> catalog_ids;
  for (const auto& model : get_available_models()) catalog_ids.push_back(model.id);
  EXPECT_EQ(ids, catalog_ids);

  const Json downloaded = to_json(lines[0]);
  const Json downloading = to_json(lines[1]);
  const Json partial = to_json(lines[2]);
  // Comparing the dumps also catches an extra key or a changed order. The size is the catalog's,
  // since the folder holds nothing but a marker.
  EXPECT_EQ(downloaded.dump(), Json({{"id", "qwen3-asr-1.7b"},
                                     {"isDownloaded", true},
                                     {"isDownloading", false},
                                     {"isPartial", false},
                                     {"localPath", folder("qwen3-asr-1.7b").string()},
                                     {"sizeBytes", 3'400'000'000u}})
                                   .dump());
  EXPECT_EQ(downloading["isDownloading"], true);
  EXPECT_EQ(downloading["isPartial"], false);
  EXPECT_EQ(partial["isDownloading"], false);
  EXPECT_EQ(partial["isPartial"], true);
  EXPECT_TRUE(partial["localPath"].is_null());
}

TEST_F(ModelFolders, TheFirstDownloadedLanguageModelInCatalogOrderWins) {
  EXPECT_FALSE(find_downloaded_llm(cache_));
  write_file(folder("qwen3.5-27b-4bit") / ".download_complete");
  // Planted after the 27b model and still chosen, so the catalog's order counts and not the order
  // of creation. The speech model below stands earlier in the catalog but is no language model, so
  // it is passed over.
  write_file(folder("qwen3.5-4b-4bit") / ".download_complete");
  write_file(folder("qwen3-asr-1.7b") / ".download_complete");
  const auto found = find_downloaded_llm(cache_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first.id, "qwen3.5-4b-4bit");
  EXPECT_EQ(found->second, folder("qwen3.5-4b-4bit"));
}

TEST_F(ModelFolders, TheAlignerPathFollowsItsFolder) {
  EXPECT_FALSE(get_aligner_model_path(cache_));
  write_file(folder("qwen3-forced-aligner-0.6b-bf16") / ".download_complete");
  EXPECT_EQ(get_aligner_model_path(cache_), folder("qwen3-forced-aligner-0.6b-bf16"));
}

TEST_F(ModelFolders, DeleteRemovesTheWholeFolderAndAMissingOneIsSuccess) {
  write_file(folder("whisper-base") / "sub" / "deep" / "file.bin", "bytes");
  EXPECT_TRUE(delete_model(cache_, "whisper-base").ok());
  EXPECT_FALSE(fs::exists(folder("whisper-base")));
  EXPECT_TRUE(fs::exists(cache_));
  // The second call finds no folder and still succeeds, so a caller need not check first.
  EXPECT_TRUE(delete_model(cache_, "whisper-base").ok());
}

}  // namespace
}  // namespace corvel::models
