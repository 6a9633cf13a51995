// The temporary recordings folder: exclusive names for new recordings, and the deletion that
// touches nothing outside the folder.
#include "streaming/temp_recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "streaming/wav_file.h"
#include "support/temp_folder.h"

namespace corvel::streaming {
namespace {

namespace fs = std::filesystem;

// The recordings folder as a session holds it.
std::shared_ptr<const support::HeldFolder> held(const fs::path& folder) {
  // The tests pass a folder that does not exist yet under a fresh root; opening it also creates
  // it.
  auto opened = support::HeldFolder::open(folder);
  EXPECT_TRUE(opened.ok()) << opened.error();
  // Null lets the caller's ASSERT_TRUE(folder) end the test, which an EXPECT in this helper cannot
  // do.
  return opened.ok() ? *opened : nullptr;
}

TEST(RecordingFiles, TwoRecordingsInTheSameSecondGetTwoFiles) {
  test::TempFolder root;
  const auto folder = held(root.path() / "corvel-voice");
  ASSERT_TRUE(folder);
  // The second is passed in as a number, so the two names collide on every run, whatever the clock
  // says.
  const auto first = create_recording_file(*folder, "recording", 1700000000);
  const auto second = create_recording_file(*folder, "recording", 1700000000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, "recording_1700000000.wav");
  EXPECT_EQ(*second, "recording_1700000000_2.wav");
  // The call creates the file as well as choosing the name, and that is what makes the second call
  // see the first name as taken.
  EXPECT_TRUE(fs::exists(folder->path() / *first) && fs::exists(folder->path() / *second));
}

TEST(RecordingFiles, RecordingsAndWorkFilesAreTheUsersAloneAndFollowNoPlantedLink) {
  test::TempFolder root;
  const auto folder = held(root.path() / "corvel-voice");
  ASSERT_TRUE(folder);
  const fs::path victim = root.write("victim.txt", "keep");
  fs::create_symlink(victim, folder->path() / "recording_5.wav");
  fs::create_symlink(victim, folder->path() / "recording_5.tail.wav");
  // With no umask, the permissions checked below are the ones the code itself asks for. The old
  // mask is put back before the first ASSERT, which could otherwise leave the test with the mask
  // still at 0.
  const mode_t saved = ::umask(0);
  const auto made = create_recording_file(*folder, "recording", 5);
  auto work = wav::File::create(folder->reach("recording_5.tail.wav"));
  ::umask(saved);
  ASSERT_TRUE(made.ok()) << made.error();
  // The link occupies recording_5.wav, so that name counts as taken and the next suffix is used.
  EXPECT_EQ(*made, "recording_5_2.wav");
  EXPECT_EQ(fs::status(folder->path() / *made).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A work file has one fixed name and no suffix to move on to, so a link in its place is an
  // error. The victim keeps its four bytes, neither truncated nor written.
  EXPECT_FALSE(work.ok());
  EXPECT_EQ(fs::file_size(victim), 4u);

  auto fresh = wav::File::create(folder->reach("fresh.wav"));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fs::status(folder->path() / "fresh.wav").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(RecordingFiles, ANameTheFolderCannotHoldIsAnError) {
  test::TempFolder root;
  const auto folder = held(root.path() / "corvel-voice");
  ASSERT_TRUE(folder);
  // Unlike a taken name, this failure would not go away with another suffix, so it has to come
  // back as an error.
  const auto made = create_recording_file(*folder, std::string(300, 'r'), 1);  // past NAME_MAX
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

  // The first path begins with the folder's name yet leaves it through "..", so comparing prefixes
  // would not be enough. The link lies in the folder but is not a regular file.
  for (const fs::path& refused :
       {temp / ".." / "precious.wav", temp / "link.wav", outside, temp / "sub" / "nested.wav",
        temp / "sub", temp / "missing.wav"}) {
    EXPECT_FALSE(delete_temp_file(temp, refused).ok()) << refused;
  }
  // Three of the refused paths lead to this file: the one through "..", the link and its own.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(temp / "sub" / "nested.wav"));

  EXPECT_TRUE(delete_temp_file(temp, temp / "recording_1.wav").ok());
  EXPECT_FALSE(fs::exists(temp / "recording_1.wav"));
}

}  // namespace
}  // namespace corvel::streaming
