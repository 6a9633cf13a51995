/*
 * Checks how a requested path becomes a file that may be served. A request is resolved to its
 * canonical form, links and ".." included, and the application's predicate judges the result; the
 * status tells an admitted file from a refused or a missing one. The fixture lays out a small tree
 * with links in both directions, and path_is_within, the predicate's core, is also tested alone on
 * plain strings.
 */
#include "shell/local_files.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace corvel::shell {
namespace {

namespace fs = std::filesystem;
using Status = LocalFile::Status;

// The tree has an admitted folder "audio" and a secret beside it. One link leads out of the folder
// and one leads into it, so a judgement by the requested name would get both wrong.
class LocalFiles : public ::testing::Test {
 protected:
  LocalFiles() {
    folder.write("audio/a.wav", "RIFF");
    folder.write("secret.txt", "secret");
    fs::create_symlink(folder.path() / "secret.txt", folder.path() / "audio/link.wav");
    fs::create_symlink(folder.path() / "audio/a.wav", folder.path() / "inside-link.wav");
    admitted = [root = folder.path() / "audio"](const fs::path& path) { return path_is_within(path, root); };
  }
  test::TempFolder folder;
  LocalFilePredicate admitted;
};

TEST_F(LocalFiles, OnlyCanonicalPathsTheApplicationAdmitsAreServed) {
  const std::string root = folder.path().string();
  struct Case {
    std::string requested;
    Status status;
  } cases[] = {
      {root + "/audio/a.wav", Status::Ok},
      {root + "/audio/./a.wav", Status::Ok},
      {root + "/audio/../audio/a.wav", Status::Ok},
      {root + "/audio/../secret.txt", Status::NotAllowed},       // ".." out of the folder
      {root + "/audio/link.wav", Status::NotAllowed},            // a link inside pointing out
      {root + "/inside-link.wav", Status::Ok},                   // judged by where it leads
      {root + "/audio/missing.wav", Status::NotFound},
      {root + "/missing.wav", Status::NotAllowed},               // existence outside stays hidden
      {root + "/audio", Status::NotAllowed},                     // the folder is not inside itself
      {"audio/a.wav", Status::NotAllowed},                       // relative
      {"", Status::NotAllowed},
      {root + std::string("/audio/a.wav\0.txt", 17), Status::NotAllowed},
  };
  // The last case gives its length, 17, because the string holds a zero byte: 12 characters, the
  // zero and ".txt". Without the length it would end at the zero and become the admitted a.wav.
  for (const auto& c : cases) {
    const LocalFile file = resolve_local_file(c.requested, admitted);
    EXPECT_EQ(file.status, c.status) << c.requested;
  }
  // The path handed back is the canonical one, not the one asked for, so what gets opened is what
  // was judged.
  EXPECT_EQ(resolve_local_file(root + "/audio/../audio/a.wav", admitted).path,
            folder.path() / "audio/a.wav");
}

// The predicate admits this path, since it lies below the folder, yet it is no regular file. Hence
// NotFound and not NotAllowed.
TEST_F(LocalFiles, AFolderInsideTheAdmittedOneIsNoFile) {
  fs::create_directories(folder.path() / "audio/sub");
  EXPECT_EQ(resolve_local_file((folder.path() / "audio/sub").string(), admitted).status, Status::NotFound);
}

TEST_F(LocalFiles, UnsetPredicateAdmitsNothing) {
  EXPECT_EQ(resolve_local_file((folder.path() / "audio/a.wav").string(), {}).status, Status::NotAllowed);
}

// "/data/audio-other" begins with the text "/data/audio" but is another folder. A closing slash on
// the root changes nothing, the root is not within itself, and an empty root contains nothing.
TEST(PathIsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_within("/data/audio/a.wav", "/data/audio"));
  EXPECT_TRUE(path_is_within("/data/audio/a.wav", "/data/audio/"));
  EXPECT_TRUE(path_is_within("/data/audio/x/a.wav", "/data/audio"));
  EXPECT_FALSE(path_is_within("/data/audio-other/a.wav", "/data/audio"));
  EXPECT_FALSE(path_is_within("/data/audio", "/data/audio"));
  EXPECT_FALSE(path_is_within("/data/a.wav", "/data/audio"));
  EXPECT_FALSE(path_is_within("/data/audio/a.wav", ""));
}

}  // namespace
}  // namespace corvel::shell
