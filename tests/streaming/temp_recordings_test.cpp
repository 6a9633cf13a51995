// The temporary recordings folder: exclusive names for new recordings, and the deletion that
// touches nothing outside the folder.
#include "streaming/temp_recordings.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace corvel::streaming {
namespace {

namespace fs = std::filesystem;

TEST(RecordingFiles, TwoRecordingsInTheSameSecondGetTwoFiles) {
  test::TempFolder folder;
  const auto first = create_recording_file(folder.path(), "recording", 1700000000);
  const auto second = create_recording_file(folder.path(), "recording", 1700000000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->filename(), "recording_1700000000.wav");
  EXPECT_EQ(second->filename(), "recording_1700000000_2.wav");
  EXPECT_TRUE(fs::exists(*first) && fs::exists(*second));
}

TEST(RecordingFiles, AFolderThatCannotHoldFilesIsAnError) {
  test::TempFolder folder;
  const auto made = create_recording_file(folder.path() / "missing", "remote", 1);
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("Failed to create recording file"), std::string::npos);
}

TEST(DeleteTempFile, DeletesOnlyRegularFilesDirectlyInTheFolder) {
  test::TempFolder root;
  const fs::path temp = root.path() / "corvel-voice";
  const fs::path outside = root.path() / "precious.wav";
  test::write_file(temp / "recording_1.wav", "x");
  test::write_file(outside, "keep");
  test::write_file(temp / "sub" / "nested.wav", "keep");
  fs::create_symlink(outside, temp / "link.wav");

  for (const fs::path& refused :
       {temp / ".." / "precious.wav", temp / "link.wav", outside, temp / "sub" / "nested.wav",
        temp / "sub", temp / "missing.wav"}) {
    EXPECT_FALSE(delete_temp_file(temp, refused).ok()) << refused;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(temp / "sub" / "nested.wav"));

  EXPECT_TRUE(delete_temp_file(temp, temp / "recording_1.wav").ok());
  EXPECT_FALSE(fs::exists(temp / "recording_1.wav"));
}

}  // namespace
}  // namespace corvel::streaming
