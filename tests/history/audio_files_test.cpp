// The audio folder: copies named by record id, and deletes that touch only those names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "history/audio_files.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::test {
namespace {

using namespace corvel::history;

// Runs the audio copy and delete functions on a temporary folder and judges them by what is then
// on disk. Each test gets its own folder, with the application paths derived from it and the files
// to import written to a separate "sources" folder. Most tests pass this one id, a lower-case
// UUID, which is the only form of id these tests see accepted.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class AudioFilesTest : public ::testing::Test {
 protected:
  std::filesystem::path audio_dir() const { return paths.app_data_dir() / "audio"; }
  std::string source(const std::string& name, const std::string& contents = "audio bytes") {
    const auto file = folder.path() / "sources" / name;
    write_file(file, contents);
    return file.string();
  }

  TempFolder folder;
  // Members are initialised in the order they are declared, so the folder must stay above the
  // paths that are built from it.
  support::Paths paths = support::Paths::under(folder.path());
};

TEST_F(AudioFilesTest, CopyIsNamedByIdAndTheSourceExtension) {
  // The extension starts at the last dot and keeps its case: "archive.tar.flac" gives ".flac". A
  // name without a dot, or with only a leading one, has no extension and gets ".m4a".
  const std::pair<const char*, const char*> cases[] = {
      {"take.wav", ".wav"}, {"TAKE.WAV", ".WAV"}, {"voice", ".m4a"},
      {"archive.tar.flac", ".flac"}, {".hidden", ".m4a"},
  };
  for (const auto& [name, extension] : cases) {
    SCOPED_TRACE(name);
    // The file's own name serves as its contents, so reading the copy back shows which source it
    // came from.
    auto copy = copy_audio_file(paths, source(name, name), kId);
    ASSERT_TRUE(copy) << copy.error();
    const auto expected = audio_dir() / (std::string(kId) + extension);
    EXPECT_EQ(*copy, expected.string());
    EXPECT_EQ(read_file(expected), name);
  }
}

TEST_F(AudioFilesTest, CopyReplacesAnEarlierCopyAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(copy_audio_file(paths, source("a.wav", "old"), kId));
  // Same id and same extension mean the same target path, so this copy has to replace the first
  // one.
  ASSERT_TRUE(copy_audio_file(paths, source("a.wav", "new"), kId));
  EXPECT_EQ(read_file(audio_dir() / (std::string(kId) + ".wav")), "new");
  EXPECT_EQ(folder_names(audio_dir()), std::vector<std::string>{std::string(kId) + ".wav"});
}

// An imported file is often readable by all; its copy among the records is the user's alone.
TEST_F(AudioFilesTest, CopyOfAFileOthersMayReadIsTheUsersAlone) {
  const std::string imported = source("meeting.mp3");
  std::filesystem::permissions(imported, static_cast<std::filesystem::perms>(0644));
  // With this mask a newly created file could end up as 0644, so the 0600 expected below has to
  // come from the copy itself. The mask belongs to the whole process and is put back before an
  // assertion can leave the test.
  const mode_t saved = ::umask(022);
  auto copy = copy_audio_file(paths, imported, kId);
  ::umask(saved);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(std::filesystem::status(*copy).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AudioFilesTest, FailedCopyLeavesNoFile) {
  // Two ways to fail: a path that does not exist, and a folder where a file is needed.
  const std::string sources[] = {(folder.path() / "missing.wav").string(), folder.path().string()};
  for (const std::string& missing : sources) {
    SCOPED_TRACE(missing);
    auto copy = copy_audio_file(paths, missing, kId);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().rfind("Failed to copy audio file: ", 0), 0u) << copy.error();
    EXPECT_TRUE(folder_names(audio_dir()).empty());
  }
}

TEST_F(AudioFilesTest, IdsThatAreNotLowerCaseUuidsTouchNoFile) {
  const std::string planted = source("victim.wav");
  // In order: upper case, a path that climbs out of the folder, a valid id with a path behind it,
  // a last group of 11 digits instead of 12, no hyphens, a letter that is not hexadecimal, and
  // nothing at all.
  const std::string cases[] = {
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "../sources/victim",
      "0f8fad5b-d9cb-469f-a165-70867728950e/../x",
      "0f8fad5b-d9cb-469f-a165-70867728950",
      "0f8fad5bd9cb469fa16570867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950g",
      "",
  };
  for (const std::string& id : cases) {
    SCOPED_TRACE(id);
    auto copy = copy_audio_file(paths, planted, id);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), "Invalid record id: " + id);
    auto removed = delete_audio_file(paths, id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Invalid record id: " + id);
  }
  // Not even the folder was created, so an id is refused before any work on disk.
  EXPECT_FALSE(std::filesystem::exists(audio_dir()));
  EXPECT_TRUE(std::filesystem::exists(planted));
}

TEST_F(AudioFilesTest, DeleteRemovesOnlyTheFirstCopyInExtensionOrder) {
  const std::string base = audio_dir() / kId;
  for (const char* extension : {".wav", ".m4a", ".opus"}) write_file(base + extension, "x");
  write_file(audio_dir() / "0f8fad5b-d9cb-469f-a165-000000000000.m4a", "other record");

  // Takes the .m4a copy although the .wav was written first: the order is that of the known
  // extensions, not of creation. The next delete takes the .wav.
  ASSERT_TRUE(delete_audio_file(paths, kId));
  EXPECT_EQ(folder_names(audio_dir()),
            (std::vector<std::string>{"0f8fad5b-d9cb-469f-a165-000000000000.m4a",
                                      std::string(kId) + ".opus", std::string(kId) + ".wav"}));
  ASSERT_TRUE(delete_audio_file(paths, kId));
  ASSERT_TRUE(delete_audio_file(paths, kId));  // only the .opus copy is left: nothing to delete
  EXPECT_EQ(folder_names(audio_dir()).size(), 2u);
}

TEST_F(AudioFilesTest, AudioFolderNeedsADataFolder) {
  paths.data_dir.clear();
  auto folder_result = get_audio_dir(paths);
  ASSERT_FALSE(folder_result);
  EXPECT_EQ(folder_result.error(), "Could not find application data directory");

  // A file stands at the path of the application folder, so the audio folder cannot be made below
  // it.
  support::Paths blocked = support::Paths::under(folder.path() / "blocked");
  write_file(blocked.app_data_dir(), "a file where the folder should be");
  auto copy = copy_audio_file(blocked, source("a.wav"), kId);
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().rfind("Failed to create audio directory: ", 0), 0u) << copy.error();
}

}  // namespace
}  // namespace corvel::test
