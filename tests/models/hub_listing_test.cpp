/*
 * Checks how the hub's JSON listing becomes a list of files to fetch, with no network or disk
 * involved. parse_file_list either returns the entries or fails with a reason, and files_to_fetch
 * then drops the entries that are unwanted or would leave the model's folder.
 */
#include "models/hub_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvel::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(HubListing, OnlyPlainFilesInsideTheFolderAreFetched) {
  const auto listing = parse_file_list(R"([
    {"type": "file", "path": "README.md", "size": 1},
    {"type": "file", "path": "docs/Readme.txt", "size": 1},
    {"type": "file", "path": ".gitattributes", "size": 1},
    {"type": "directory", "path": "tokenizer", "size": 0},
    {"type": "file", "path": "tokenizer.json", "size": 2},
    {"type": "file", "path": "/etc/passwd"},
    {"type": "file", "path": "a/../../x"},
    {"type": "file", "path": ".."},
    {"type": "file", "path": "sub/weights..bin"},
    {"type": "File", "path": "upper.bin"}
  ])");
  ASSERT_TRUE(listing.ok()) << listing.error();
  std::vector<std::string> kept;
  // Two dots count only as a whole path component, so "a/../../x" goes and "sub/weights..bin"
  // stays. A README is dropped in any folder and letter case, while the type must be exactly
  // "file".
  for (const auto& file : files_to_fetch(*listing)) kept.push_back(file.path);
  EXPECT_THAT(kept, ElementsAre("tokenizer.json", "sub/weights..bin"));
}

TEST(HubListing, SizesAreOptionalAndOtherKeysIgnored) {
  const auto listing = parse_file_list(
      R"([{"type":"file","oid":"abc","path":"a","size":18500000000,"lfs":{"size":1}},
          {"type":"file","path":"b"},
          {"type":"file","path":"c","size":null}])");
  ASSERT_TRUE(listing.ok()) << listing.error();
  ASSERT_EQ(listing->size(), 3u);
  // Larger than 32 bits can hold (4294967296), so a narrower size type would show here. The nested
  // "lfs" size of 1 must not replace it.
  EXPECT_EQ((*listing)[0].size, 18'500'000'000u);
  EXPECT_FALSE((*listing)[1].size);
  EXPECT_FALSE((*listing)[2].size);
}

TEST(HubListing, UnreadableListingsFailWithTheReason) {
  struct Case {
    std::string body;
    std::string reason;
  };
  // A repeated key is refused instead of letting one of its values win, and a size has to be a
  // number that is not negative.
  const std::vector<Case> cases = {
      {R"({"error":"Repository not found"})", "expected an array"},
      {R"([{"path":"a"}])", "`type`"},
      {R"([{"type":"file"}])", "`path`"},
      {R"([{"type":"file","path":"a","size":-1}])", "`size`"},
      {R"([{"type":"file","path":"a","size":"12"}])", "`size`"},
      {"<html>Bad Gateway</html>", ""},
      {R"([{"type":"file","path":"a","path":"b"}])", ""},
  };
  for (const auto& [body, reason] : cases) {
    const auto listing = parse_file_list(body);
    ASSERT_FALSE(listing.ok()) << body;
    EXPECT_THAT(listing.error(), HasSubstr(reason)) << body;
    EXPECT_FALSE(listing.error().empty()) << body;
  }
}

}  // namespace
}  // namespace corvel::models
