/*
 * Tests how the application's folders are derived from environment variables and the user's
 * account. The fixture clears the variables that matter, a test sets the ones it needs, and
 * resolve() reads them afresh on each call, so a test can change a variable and resolve again. The
 * last test skips the environment and checks the folders derived from a fixed root.
 */
#include "support/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace corvel::support {
namespace {

namespace fs = std::filesystem;

// Sets the variables a resolution reads and puts the process's own values back afterwards.
class Environment : public testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                           "XDG_CACHE_HOME", "TMPDIR"};

  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // A variable that was not set is kept apart from one set to an empty text, because only the
      // former must be unset again in TearDown.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the test goes on with empty Paths.
  static Paths resolve() {
    auto paths = resolve_paths();
    EXPECT_TRUE(paths.ok()) << paths.error();
    return paths.ok() ? *paths : Paths{};
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(Environment, DefaultsFollowTheHomeFolder) {
  setenv("HOME", "/home/ada", 1);
  const Paths paths = resolve();
  EXPECT_EQ(paths.home, "/home/ada");
  EXPECT_EQ(paths.data_dir, "/home/ada/.local/share");
  EXPECT_EQ(paths.state_dir, "/home/ada/.local/state");
  EXPECT_EQ(paths.cache_dir, "/home/ada/.cache");
  EXPECT_EQ(paths.temp_dir, "/tmp");
}

TEST_F(Environment, XdgVariablesCountOnlyWhenAbsolute) {
  struct Case {
    const char* value;
    bool used;
  };
  // An empty or relative value is treated as if the variable were not set, and the default below
  // the home folder applies.
  const Case cases[] = {{"", false}, {"relative/folder", false}, {"./here", false},
                        {"/srv/xdg", true}};
  setenv("HOME", "/home/ada", 1);
  for (const auto& c : cases) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      setenv(name, c.value, 1);
    }
    const Paths paths = resolve();
    EXPECT_EQ(paths.data_dir, c.used ? fs::path(c.value) : "/home/ada/.local/share") << c.value;
    EXPECT_EQ(paths.state_dir, c.used ? fs::path(c.value) : "/home/ada/.local/state") << c.value;
    EXPECT_EQ(paths.cache_dir, c.used ? fs::path(c.value) : "/home/ada/.cache") << c.value;
  }
}

TEST_F(Environment, TempFolderComesFromTmpdirWhenSet) {
  setenv("HOME", "/home/ada", 1);
  // Empty counts as not set; otherwise the temporary folder would be an empty path.
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(resolve().temp_dir, "/tmp");
  setenv("TMPDIR", "/var/tmp/ada", 1);
  EXPECT_EQ(resolve().temp_dir, "/var/tmp/ada");
}

TEST_F(Environment, WithoutHomeTheAccountsHomeFolderIsUsed) {
  const passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  // SetUp has removed HOME, so this covers the missing variable and the lines below cover the
  // empty one.
  EXPECT_EQ(resolve().home, account->pw_dir);
  setenv("HOME", "", 1);
  EXPECT_EQ(resolve().home, account->pw_dir);
}

TEST(Paths, FoldersOfTheSystemSitWhereOtherProgramsLookForThem) {
  // The two model folders hang off the home folder itself: the model cache is /r/home/.cache and
  // not the separate cache folder of these Paths, so changing the cache folder does not move it.
  const Paths paths = Paths::under("/r");
  const std::pair<fs::path, const char*> cases[] = {
      {paths.app_data_dir(), "/r/data/app.quillhorn.corvelvoice"},
      {paths.log_dir(), "/r/state/app.quillhorn.corvelvoice"},
      {paths.log_file(), "/r/state/app.quillhorn.corvelvoice/Corvelion.log"},
      {paths.model_cache_dir(), "/r/home/.cache/corvel-voice/models"},
      {paths.speaker_models_dir(), "/r/home/.corvel-voice/models"},
      {paths.service_data_dir(), "/r/data/corvel-voice"},
      {paths.app_temp_dir(), "/r/tmp/corvel-voice"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace corvel::support
