/*
 * Tests that temporary and data folders are private to the user, working on real folders with real
 * modes, owners and links. use_private_temp_dir tries the shared temporary folder, then the
 * runtime folder if one is given, then the user's cache, and rewrites the Paths it receives to the
 * first that passes. ensure_private_folder judges one folder and says why it is refused, and
 * HeldFolder keeps hold of a folder that passed. Tests that try several cases therefore work on a
 * copy of paths_, so that the member still names the first choice.
 */
#include "support/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>

#include <functional>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace corvel::support {
namespace {

namespace fs = std::filesystem;

// Builds a tree under a fresh root with only the temporary and the runtime folder in it. Home,
// data and cache folders do not exist until a test or the tested code makes them.
class PrivateTempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvel-private-XXXXXX").string();
    // mkdtemp writes the final name into the pattern, which is why that is a modifiable string.
    // The canonical form has no links, so links on the way to the system's temporary folder do not
    // affect the comparisons.
    root_ = fs::canonical(::mkdtemp(pattern.data()));
    paths_ = Paths::under(root_);
    fs::create_directories(paths_.temp_dir);
    fs::create_directories(root_ / "run");
  }
  void TearDown() override { fs::remove_all(root_); }

  static mode_t mode_of(const fs::path& path) {
    // lstat looks at a link itself and not at its target. The mask drops the file type and keeps
    // the permission bits together with the sticky bit.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }

  fs::path root_;
  Paths paths_;
};

TEST_F(PrivateTempDir, AFreshFolderIsPrivateAndItsWorkFilesToo) {
  // With an empty umask nothing narrows the modes by chance, so 0700 and 0600 must come from the
  // code itself.
  const mode_t saved = ::umask(0);
  ASSERT_TRUE(use_private_temp_dir(paths_, root_ / "run").ok());
  const int fd = open_private_file(paths_.app_temp_dir() / "work.wav", O_WRONLY | O_CREAT | O_EXCL);
  ::umask(saved);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(paths_.app_temp_dir(), root_ / "tmp" / "corvel-voice");
  EXPECT_EQ(mode_of(paths_.app_temp_dir()), 0700u);
  EXPECT_EQ(mode_of(paths_.app_temp_dir() / "work.wav"), 0600u);
}

TEST_F(PrivateTempDir, AFolderPreparedByOthersIsRefusedAndTheRuntimeFolderUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const fs::path&)> prepare;  // (work folder, decoy)
    const char* why;
  };
  const Case cases[] = {
      {"another user's", [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }, "belongs to another user"},
      {"writable by all", [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       }, "others can write to it"},
      {"a symbolic link", [](const fs::path& folder, const fs::path& decoy) {
         fs::create_directory(decoy);
         // The decoy is private and our own, so the link is the one thing left to refuse.
         fs::permissions(decoy, fs::perms::owner_all);
         fs::create_directory_symlink(decoy, folder);
       }, "symbolic link"},
      {"a file", [](const fs::path& folder, const fs::path&) {
         std::ofstream(folder) << "x";
       }, "not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The call below changes its Paths, so each case starts from a new copy.
    Paths paths = paths_;
    const fs::path shared = paths.app_temp_dir();
    fs::remove_all(shared);
    fs::remove_all(root_ / "decoy");
    fs::remove_all(root_ / "run" / "corvel-voice");
    c.prepare(shared, root_ / "decoy");

    ASSERT_TRUE(use_private_temp_dir(paths, root_ / "run").ok());
    EXPECT_EQ(paths.app_temp_dir(), root_ / "run" / "corvel-voice");
    EXPECT_EQ(mode_of(paths.app_temp_dir()), 0700u);

    // Without a runtime folder the next choice is the cache. The cache folder stays from one case
    // to the next and must be accepted again when it already exists.
    Paths without_runtime = paths_;
    ASSERT_TRUE(use_private_temp_dir(without_runtime, std::nullopt).ok());
    EXPECT_EQ(without_runtime.app_temp_dir(), root_ / "cache" / kBundleIdentifier / "corvel-voice");
    // The calls above succeed by falling back and give no reason, so the refused folder is asked
    // about directly.
    const auto refused = ensure_private_folder(shared);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find(c.why), std::string::npos) << refused.error();
    EXPECT_NE(refused.error().find(shared.string()), std::string::npos) << refused.error();
  }
}

// Others who may write to the folder above ours could rename ours away and put theirs in its
// place; the sticky bit (as on /tmp) keeps them to their own names.
TEST_F(PrivateTempDir, AFolderAboveThatOthersCanWriteWithoutTheStickyBitIsRefused) {
  struct Case {
    mode_t above;
    bool refused;
  };
  // A write bit for group or others leads to refusal unless the sticky bit is set: 0775 is refused
  // for the group's bit and 0757 for the others', 01775 passes through its sticky bit, and 0755
  // has no such write bit at all.
  for (const Case& c : {Case{0777, true}, Case{0775, true}, Case{0757, true}, Case{01777, false},
                        Case{01775, false}, Case{0755, false}, Case{0700, false}}) {
    // The trace shows the mode in decimal, so 0777 appears as 511.
    SCOPED_TRACE(std::to_string(c.above));
    Paths paths = paths_;
    fs::remove_all(paths.app_temp_dir());
    fs::remove_all(root_ / "run" / "corvel-voice");
    ASSERT_EQ(::chmod(paths.temp_dir.c_str(), c.above), 0);

    ASSERT_TRUE(use_private_temp_dir(paths, root_ / "run").ok());
    EXPECT_EQ(paths.app_temp_dir(), (c.refused ? root_ / "run" : root_ / "tmp") / "corvel-voice");
    // paths_ still names the first choice here, while paths may already point to the runtime
    // folder.
    EXPECT_EQ(fs::exists(paths_.app_temp_dir()), !c.refused) << "nothing is made in a refused place";

    const auto alone = ensure_private_folder(paths_.app_temp_dir());
    EXPECT_EQ(alone.ok(), !c.refused);
    if (c.refused) {
      EXPECT_NE(alone.error().find("others can write to the folder above it"), std::string::npos) << alone.error();
    }
  }
}

// The owner of the folder above may rename ours away whatever its mode: a sticky folder that
// another user made (and any other of theirs) is no place for ours.
TEST_F(PrivateTempDir, AFolderAboveThatAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // Both modes pass in the test above when the folder is our own, so the owner alone decides here.
  for (const mode_t above : {mode_t{01777}, mode_t{0755}}) {
    SCOPED_TRACE(std::to_string(above));
    Paths paths = paths_;
    fs::remove_all(paths.app_temp_dir());
    fs::remove_all(root_ / "run" / "corvel-voice");
    ASSERT_EQ(::chmod(paths.temp_dir.c_str(), above), 0);
    ASSERT_EQ(::chown(paths.temp_dir.c_str(), 65534, 65534), 0);

    ASSERT_TRUE(use_private_temp_dir(paths, root_ / "run").ok());
    EXPECT_EQ(paths.app_temp_dir(), root_ / "run" / "corvel-voice");
    EXPECT_FALSE(fs::exists(paths_.app_temp_dir())) << "nothing is made in a refused place";
    const auto alone = ensure_private_folder(paths_.app_temp_dir());
    ASSERT_FALSE(alone.ok());
    EXPECT_NE(alone.error().find("the folder above it belongs to another user (uid 65534)"), std::string::npos)
        << alone.error();
  }
}

// Every folder from / down counts, not only the one above ours: whoever may rename a folder
// higher up can put a tree of theirs, with a folder of ours' name in it, in its place.
TEST_F(PrivateTempDir, EveryFolderOnThePathIsChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // The checked folder is high/mine/corvel-voice, which puts `high` two levels above it.
  const fs::path high = root_ / "high";
  const fs::path temp = high / "mine";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string why;  // empty: accepted
  };
  const Case cases[] = {
      {"open to all two levels up", [&] { ASSERT_EQ(::chmod(high.c_str(), 0777), 0); },
       "others can write to the folder \"" + high.string() + "\" on its path"},
      {"another user's two levels up", [&] { ASSERT_EQ(::chown(high.c_str(), 65534, 65534), 0); },
       "the folder \"" + high.string() + "\" on its path belongs to another user (uid 65534)"},
      {"our own folder in another user's", [&] {
         ASSERT_EQ(::chown(high.c_str(), 65534, 65534), 0);
         // The nearest folder is ours and private, yet the owner of `high` could still rename it
         // away, so the refusal must name `high`.
         ASSERT_EQ(::chmod(temp.c_str(), 0700), 0);
       }, "the folder \"" + high.string() + "\" on its path belongs to another user (uid 65534)"},
      {"a link on the way into a folder open to all", [&] {
         fs::create_directories(root_ / "open" / "inner");
         ASSERT_EQ(::chmod((root_ / "open").c_str(), 0777), 0);
         fs::remove_all(temp);
         // The folder `open` does not occur in the path as given. It is found only by following
         // the link and checking the folders that really lead to the target.
         fs::create_directory_symlink(root_ / "open" / "inner", temp);
       }, "others can write to the folder \"" + (root_ / "open").string() + "\" on its path"},
      {"a shared folder of root's two levels up", [&] { ASSERT_EQ(::chmod(high.c_str(), 01777), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the tree before each case also clears the owners and modes the previous case left.
    fs::remove_all(high);
    fs::remove_all(root_ / "open");
    fs::create_directories(temp);
    c.prepare();
    const auto checked = ensure_private_folder(temp / "corvel-voice");
    EXPECT_EQ(checked.ok(), c.why.empty());
    if (!checked.ok()) {
      EXPECT_NE(checked.error().find(c.why), std::string::npos) << checked.error();
    }
    // Checking must come before making: a refused path may not leave even an empty folder behind.
    EXPECT_EQ(fs::exists(temp / "corvel-voice"), c.why.empty()) << "nothing is made in a refused place";
  }
}

// With every candidate refused there is no temporary folder: nothing names a refused one, and
// what needs one is refused.
TEST_F(PrivateTempDir, WhenEveryFolderIsRefusedNoneIsUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  // Each of the three choices is spoiled: the temporary folder is open to all without the sticky
  // bit, and the cache and runtime folders belong to another user. The cache folder has to be made
  // first, since SetUp does not create it.
  ASSERT_EQ(::chmod(paths_.temp_dir.c_str(), 0777), 0);
  fs::create_directories(paths_.cache_dir);
  ASSERT_EQ(::chown(paths_.cache_dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((root_ / "run").c_str(), 65534, 65534), 0);
  Paths paths = paths_;
  const auto refused = use_private_temp_dir(paths, root_ / "run");
  ASSERT_FALSE(refused.ok());
  // The error must name each folder that was tried, so that the user can tell which ones to put
  // right.
  for (const fs::path& folder : {paths_.app_temp_dir(), root_ / "run" / "corvel-voice",
                                 paths_.cache_dir / kBundleIdentifier / "corvel-voice"}) {
    EXPECT_NE(refused.error().find(folder.string()), std::string::npos) << refused.error();
  }
  EXPECT_TRUE(paths.temp_dir.empty());
  // With no temporary folder the derived path must be empty too. A bare "corvel-voice" would be
  // taken relative to the working folder.
  EXPECT_TRUE(paths.app_temp_dir().empty());
  EXPECT_FALSE(HeldFolder::open(paths.app_temp_dir()).ok());
  EXPECT_FALSE(fs::exists(paths_.app_temp_dir()));
}

// Neither TMPDIR nor the runtime folder is safe: a private folder in the user's cache serves.
TEST_F(PrivateTempDir, TheCacheFolderIsTheLastFallBack) {
  ASSERT_EQ(::chmod(paths_.temp_dir.c_str(), 0777), 0);
  Paths paths = paths_;
  // Passing no runtime folder leaves the cache as the only choice after the refused first one.
  ASSERT_TRUE(use_private_temp_dir(paths, std::nullopt).ok());
  EXPECT_EQ(paths.app_temp_dir(), paths_.cache_dir / kBundleIdentifier / "corvel-voice");
  EXPECT_EQ(mode_of(paths.app_temp_dir()), 0700u);
}

// What is made through the held folder lands in the folder that was checked, also after a folder
// open to everyone has been put in its place under the same name.
TEST_F(PrivateTempDir, FilesMadeThroughTheHeldFolderNeverLandInOneSwappedIn) {
  // Opening also creates the folder: SetUp made only its parent, and the rename below would throw
  // if there were nothing to move.
  auto held = HeldFolder::open(paths_.app_temp_dir());
  ASSERT_TRUE(held.ok()) << held.error();
  const fs::path moved = root_ / "tmp" / "moved-away";
  fs::rename(paths_.app_temp_dir(), moved);
  fs::create_directory(paths_.app_temp_dir());
  fs::permissions(paths_.app_temp_dir(), fs::perms::all);
  std::ofstream(paths_.app_temp_dir() / "planted.wav") << "";  // as another user leaves it open
  fs::permissions(paths_.app_temp_dir() / "planted.wav", fs::perms::all);

  ASSERT_TRUE((*held)->create("recording_1.wav").ok());
  // reach gives a path that leads into the held folder, so this write makes a new planted.wav of
  // 10 bytes in the moved folder, and the one of the same name in the swapped-in folder stays at 0
  // bytes.
  std::ofstream((*held)->reach("planted.wav"), std::ios::binary) << "RIFF audio";
  // path() still reports the name the folder was opened under, which now belongs to the other
  // folder. It is therefore no way to reach the held files.
  EXPECT_EQ((*held)->path(), paths_.app_temp_dir());
  EXPECT_TRUE(fs::exists(moved / "recording_1.wav"));
  EXPECT_EQ(fs::file_size(moved / "planted.wav"), 10u);
  EXPECT_FALSE(fs::exists(paths_.app_temp_dir() / "recording_1.wav"));
  EXPECT_EQ(fs::file_size(paths_.app_temp_dir() / "planted.wav"), 0u);
  // A name already in use is not an error: the result is ok and holds false, so callers must look
  // at the value as well.
  EXPECT_EQ(*(*held)->create("recording_1.wav"), false) << "the name is taken";
}

TEST_F(PrivateTempDir, AFolderRefusedByNameIsNotHeld) {
  fs::create_directory(paths_.app_temp_dir());
  ASSERT_EQ(::chown(paths_.app_temp_dir().c_str(), 65534, 65534), 0);
  const auto held = HeldFolder::open(paths_.app_temp_dir());
  ASSERT_FALSE(held.ok());
  EXPECT_NE(held.error().find("belongs to another user"), std::string::npos) << held.error();
}

// A folder of our own at 0755 is accepted and set to 0700, unlike one at 0777: others could list
// it but could not have put anything in it.
TEST_F(PrivateTempDir, AnOwnFolderOthersCouldOnlyReadIsNarrowed) {
  fs::create_directory(paths_.app_temp_dir());
  fs::permissions(paths_.app_temp_dir(), static_cast<fs::perms>(0755));
  ASSERT_TRUE(use_private_temp_dir(paths_, std::nullopt).ok());
  EXPECT_EQ(paths_.app_temp_dir(), root_ / "tmp" / "corvel-voice");
  EXPECT_EQ(mode_of(paths_.app_temp_dir()), 0700u);
}

TEST_F(PrivateTempDir, WorkFilesDoNotFollowAPlantedLink) {
  ASSERT_TRUE(use_private_temp_dir(paths_, std::nullopt).ok());
  const fs::path target = root_ / "victim.txt";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, paths_.app_temp_dir() / "work.wav");
  // O_EXCL is left out on purpose of the check, because with it any existing name would fail. Here
  // the link itself must cause the refusal; following it would cut the target from 4 bytes to 0.
  EXPECT_LT(open_private_file(paths_.app_temp_dir() / "work.wav", O_WRONLY | O_CREAT | O_TRUNC), 0);
  EXPECT_EQ(fs::file_size(target), 4u);
}

TEST_F(PrivateTempDir, CreatedFoldersInTheHomeAreNarrowed) {
  // Under this umask a folder made with the usual mode 0777 ends up at 0755, so 0700 shows that
  // the code asks for it.
  const mode_t saved = ::umask(022);
  const auto made = create_private_folders(paths_.data_dir / "app");
  ::umask(saved);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(mode_of(paths_.data_dir / "app"), 0700u);
}

// Pre-existing folders at 0755 from the user's cache down; only those from `root` down are ours.
TEST_F(PrivateTempDir, FoldersFromTheRootDownAreNarrowedAndTheUsersKeepTheirModes) {
  const fs::path cache = paths_.cache_dir;
  const fs::path bundle = cache / "app";
  const fs::path web = bundle / "webview";
  struct Case {
    const char* name;
    fs::path folder, root;
    std::vector<std::pair<fs::path, mode_t>> modes;
  };
  // Without a root only the folder itself is narrowed; with one, so is each folder from the root
  // down to it. A trailing slash adds an empty last part to the path and must not stop the root
  // from matching. A root that is not above the folder has no effect.
  const std::vector<Case> cases{
      {"folder alone", web, {}, {{web, 0700}, {bundle, 0755}, {cache, 0755}}},
      {"root is the folder", web, web, {{web, 0700}, {bundle, 0755}, {cache, 0755}}},
      {"root one above", web, bundle, {{web, 0700}, {bundle, 0700}, {cache, 0755}}},
      {"root spelled with a trailing slash", web, bundle / "", {{web, 0700}, {bundle, 0700}, {cache, 0755}}},
      {"root not above the folder", web, root_ / "elsewhere", {{web, 0700}, {bundle, 0755}, {cache, 0755}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(web);
    // Setting the modes explicitly makes them exactly 0755 whatever the umask, so a change seen
    // afterwards comes from the call.
    for (const fs::path& folder : {cache, bundle, web}) fs::permissions(folder, static_cast<fs::perms>(0755));
    const auto made = create_private_folders(c.folder, c.root);
    ASSERT_TRUE(made.ok()) << made.error();
    for (const auto& [folder, mode] : c.modes) EXPECT_EQ(mode_of(folder), mode) << folder;
    fs::remove_all(cache);
  }
}

// Only the home exists: every folder made on the way is private, the home keeps its mode.
TEST_F(PrivateTempDir, EveryFolderItCreatesIsPrivate) {
  fs::create_directories(paths_.home);
  fs::permissions(paths_.home, static_cast<fs::perms>(0755));
  const mode_t saved = ::umask(022);
  const fs::path models = paths_.home / ".cache" / "corvel-voice" / "models";
  // The root is `models`, but .cache and corvel-voice above it are missing as well. Folders that
  // the call creates are private even above the root, while existing ones there keep their mode.
  const auto made = create_private_folders(models / "some-model" / "tokenizer", models);
  ::umask(saved);
  ASSERT_TRUE(made.ok()) << made.error();
  // Climbs from tokenizer through some-model, models and corvel-voice to .cache, and stops at the
  // home folder, which existed before.
  for (fs::path folder = models / "some-model" / "tokenizer"; folder != paths_.home; folder = folder.parent_path()) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(paths_.home), 0755u);
}

TEST_F(PrivateTempDir, AFileWhereAFolderShouldBeIsAFailureNamingIt) {
  // A plain file takes the place of the parent folder, so nothing can be created below it, and the
  // message must name the folder that was asked for.
  std::ofstream(root_ / "taken") << "x";
  const auto made = create_private_folders(root_ / "taken" / "models");
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("Failed to create folder \"" + (root_ / "taken" / "models").string() + "\": "),
            std::string::npos) << made.error();
  EXPECT_FALSE(make_private_folders(root_ / "taken").message().empty());
}

}  // namespace
}  // namespace corvel::support
