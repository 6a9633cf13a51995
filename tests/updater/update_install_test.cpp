#include <fcntl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "dictation/dictation_manager.h"
#include "runtime/child.h"
#include "runtime/task.h"
#include "runtime/unique_fd.h"
#include "shell/headless_shell.h"
#include "streaming/streaming_manager.h"
#include "support/build_settings.h"
#include "support/paths.h"
#include "support/private_files.h"
#include "support/another_user.h"
#include "support/temp_folder.h"
#include "updater/install_tree.h"
#include "updater/update_fixture.h"
#include "updater/update_manager.h"

namespace corvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process id that no longer runs: a child that ended and was reaped.
pid_t ended_process() {
  auto child = runtime::Child::spawn("true", {});
  EXPECT_TRUE(child.ok());
  const pid_t pid = child->pid();
  (void)child->wait();
  return pid;
}

// Waits (bounded) until the stand-ins have written `lines` lines to `record`.
std::string wait_for_record(const fs::path& record, std::size_t lines) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    text = test::read_file(record);
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
    std::this_thread::sleep_for(20ms);
  }
  return text;
}

// Waits (bounded) until `path` is gone.
bool wait_until_gone(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return !fs::exists(path);
}

// Makes a folder unwritable for this user, root included (root ignores the mode bits, not the
// immutable flag), until the guard ends.
class Unwritable {
 public:
  explicit Unwritable(fs::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      done_ = true;
      return;
    }
    done_ = set_immutable(true);
  }
  ~Unwritable() {
    if (!done_) return;
    if (::geteuid() == 0) {
      set_immutable(false);
    } else {
      fs::permissions(folder_, fs::perms::owner_all);
    }
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  bool done() const { return done_; }

 private:
  bool set_immutable(bool on) {
    runtime::UniqueFd fd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (fd.get() < 0 || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
  }

  fs::path folder_;
  bool done_ = false;
};

class Install : public testing::Test {
 protected:
  void SetUp() override {
    // Blanks, quotes, a dollar sign and a command substitution in every path: none may run.
    apps_ = temp_.path() / "apps $(touch injected) \"q\" `x`";
    installed_ = apps_ / "corvel-voice";
    record_ = temp_.path() / "record.txt";
    test::write_tree(installed_, "0.11.1", record_);
    fs::create_directories(temp_.path() / "tmp");
  }

  // The installation replaces installed_ for a process that has already ended; ended is set
  // where the process would end.
  UpdateConfig config() {
    UpdateConfig config;
    config.manifest_url = server_.manifest_url();
    config.public_key = key_.public_key();
    config.ca_file = server_.ca_file();
    config.temp_dir = temp_.path() / "tmp";
    config.install_target.executable = installed_ / "bin/corvel-voice";
    config.install_target.pid = ended_process();
    config.install_target.end_process = [this] { ended_ = true; };
    return config;
  }

  fs::path update_folder() {
    return temp_.path() / "tmp" / ("update-" + std::to_string(::geteuid()));
  }

  // Downloads a verified package of version 0.12.0 with `manager`.
  void download(UpdateManager& manager) {
    server_.set_package("p.zip", test::make_zip(test::tree_entries("corvel-voice", "0.12.0", record_)));
    server_.set_manifest(server_.manifest_for("0.12.0", "p.zip", key_).dump());
    ASSERT_TRUE(manager.check_for_updates(shell_, true).ok());
    auto done = manager.download_update(shell_);
    ASSERT_TRUE(done.ok()) << done.error();
    shell_.clear_records();
  }

  void expect_error_emitted(const std::string& error) {
    ASSERT_FALSE(shell_.events("update-status").empty());
    EXPECT_EQ(shell_.events("update-status").back().payload,
              Json({{"state", "error"}, {"error", error}}));
  }

  // The installed tree is the old one and nothing was started.
  void expect_untouched() {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.11.1\n");
    EXPECT_EQ(test::read_file(record_), "");
  }

  test::TempFolder temp_;
  fs::path apps_;
  fs::path installed_;
  fs::path record_;
  test::UpdateServer server_;
  test::SigningKey key_;
  shell::HeadlessShell shell_;
  bool ended_ = false;
};

TEST_F(Install, TheScriptSwapsTheTreesAndStartsTheInstalledExecutable) {
  UpdateManager manager("0.11.1", config());
  download(manager);
  const fs::path work = manager.extracted_app()->parent_path().parent_path();

  auto installed = manager.install_update(shell_);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(ended_);

  EXPECT_EQ(wait_for_record(record_, 1), "0.12.0\n");
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.12.0\n");
  EXPECT_TRUE(is_install_tree(installed_));
  EXPECT_EQ(fs::status(installed_).permissions(), fs::perms(0755));
  // Only the new tree is left beside nothing else, the work folder (script included) is gone,
  // no failure is reported and no part of a path ran as a command.
  EXPECT_TRUE(wait_until_gone(work));
  EXPECT_EQ(test::folder_names(apps_), std::vector<std::string>{"corvel-voice"});
  EXPECT_EQ(test::folder_names(update_folder()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
  EXPECT_FALSE(fs::exists(temp_.path() / "injected"));
  EXPECT_TRUE(shell_.events("update-status").empty());
}

// A shared installation: the application runs with umask 077, yet the new tree has the modes
// of its package, so other accounts can still run it; what the package must not grant (set-id,
// write for group or others) stays out.
TEST_F(Install, AnUpdateOfASharedTreeLeavesItRunnableByOthers) {
  for (const fs::path& folder : {temp_.path(), apps_, installed_}) {
    fs::permissions(folder, fs::perms(0755));
  }
  std::vector<test::ZipEntry> entries = test::tree_entries("corvel-voice", "0.12.0", record_);
  entries.push_back({"corvel-voice/bin/helper", test::ZipEntry::file, "#!/bin/sh\n", 04777});
  entries.push_back({"corvel-voice/share/notes", test::ZipEntry::file, "notes", 0666});
  server_.set_package("p.zip", test::make_zip(entries));
  server_.set_manifest(server_.manifest_for("0.12.0", "p.zip", key_).dump());
  const mode_t saved = ::umask(077);
  UpdateManager manager("0.11.1", config());
  ASSERT_TRUE(manager.check_for_updates(shell_, true).ok());
  auto done = manager.download_update(shell_);
  auto installed = done ? manager.install_update(shell_) : Result<void>(fail(done.error()));
  ::umask(saved);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(wait_for_record(record_, 1), "0.12.0\n");

  const struct {
    const char* path;
    mode_t mode;
  } modes[] = {{"", 0755},          {"bin", 0755},        {"bin/corvel-voice", 0755},
               {"bin/helper", 0755}, {"share/notes", 0644}, {kInstallMarker, 0644}};
  for (const auto& m : modes) {
    struct stat info {};
    ASSERT_EQ(::stat((installed_ / m.path).c_str(), &info), 0) << m.path;
    EXPECT_EQ(info.st_mode & 07777, m.mode) << m.path;
  }
  // The download's own folder stayed this user's alone.
  struct stat info {};
  ASSERT_EQ(::stat(update_folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  if (auto why = test::no_other_user()) GTEST_SKIP() << *why;
  const auto run = test::as_another_user("test -x bin/corvel-voice && cat VERSION", installed_.string());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "0.12.0\n");
}

// Another local user prepares the temporary folder: squats the application's folder in a shared
// TMPDIR (no runtime folder to fall back on), or owns the folder that holds the user's own
// TMPDIR. The update never lies there, so their renames and exchanges reach nothing of it, and
// the installed tree is the package's.
TEST_F(Install, AnotherUsersTemporaryFolderNeverHoldsTheUpdate) {
  if (auto why = test::no_other_user()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* temp;  // TMPDIR below the root
  };
  const Case cases[] = {
      {"squatted in a shared folder", [&] {
         ASSERT_EQ(test::as_another_user("mkdir -m 0777 shared/corvel-voice", temp_.path().string()).status, 0);
       }, "shared"},
      {"own folder in theirs", [&] {
         fs::create_directory(temp_.path() / "theirs");
         ASSERT_EQ(::chown((temp_.path() / "theirs").c_str(), 65534, 65534), 0);
       }, "theirs/mine"},
  };
  fs::permissions(temp_.path(), fs::perms(0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* folder : {"shared", "theirs", "home", "cache"}) fs::remove_all(temp_.path() / folder);
    fs::create_directory(temp_.path() / "shared");
    fs::permissions(temp_.path() / "shared", fs::perms(01777));
    c.prepare();
    support::Paths paths = support::Paths::under(temp_.path());
    paths.temp_dir = temp_.path() / c.temp;
    fs::create_directories(paths.temp_dir);
    fs::permissions(paths.temp_dir, fs::perms::owner_all);
    ASSERT_TRUE(support::use_private_temp_dir(paths, std::nullopt).ok());
    UpdateConfig with_paths = config();
    with_paths.temp_dir = paths.app_temp_dir();
    UpdateManager manager("0.11.1", with_paths);
    download(manager);
    const fs::path work = manager.extracted_app()->parent_path().parent_path();
    EXPECT_EQ(work, paths.cache_dir / support::kBundleIdentifier / "corvel-voice" /
                        ("update-" + std::to_string(::geteuid())) / "download");
    // What they try with the staged update: put a tree of theirs in its place.
    test::write_tree(temp_.path() / "attack" / "corvel-voice", "6.6.6", record_);
    fs::permissions(temp_.path() / "attack", fs::perms(0777));
    const std::string attack = "mv '" + work.string() + "' '" + work.string() + ".away' && mkdir -p '" +
                               work.string() + "/extracted' && cp -r attack/corvel-voice '" + work.string() +
                               "/extracted/'";
    EXPECT_NE(test::as_another_user(attack, temp_.path().string()).status, 0);
    EXPECT_FALSE(fs::exists(temp_.path() / c.temp / "corvel-voice" / ("update-" + std::to_string(::geteuid()))));
    auto installed = manager.install_update(shell_);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(wait_for_record(record_, 1), "0.12.0\n");
    EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.12.0\n");
    // The next case starts from the old version again.
    fs::remove_all(installed_);
    fs::remove_all(temp_.path() / "attack");
    fs::remove(record_);
    test::write_tree(installed_, "0.11.1", record_);
  }
}

// The installed executable as a probe of the application's start: it records the TMPDIR it was
// started with and, given a manifest's address, installs the update offered there.
std::string probe_launcher(const fs::path& record, const std::string& version, const std::string& manifest,
                           const std::string& key, const std::string& ca_file) {
  return "#!/bin/bash\nexec '" CORVEL_TEST_BIN_DIR "/update_relaunch_probe' '" + record.string() +
         "' \"$(cd \"$(dirname \"$0\")/..\" && pwd -P)\" " + version + " '" + manifest + "' '" + key + "' '" +
         ca_file + "'\n";
}

// Two updates in a row, each relaunching the application: every start gets the TMPDIR the user
// started the first with, never the private folder made in it (nor one inside that).
TEST_F(Install, TheRelaunchedApplicationKeepsTheTemporaryFolderTheUserStartedItWith) {
  const fs::path own = temp_.path() / "tmp";
  fs::permissions(own, fs::perms::owner_all);
  const auto launcher = [&](const std::string& version, const std::string& manifest) {
    return probe_launcher(record_, version, manifest, key_.public_key(), server_.ca_file());
  };
  const auto package = [&](const std::string& version, const std::string& next_manifest) {
    std::vector<test::ZipEntry> entries = test::tree_entries("corvel-voice", version, record_);
    for (test::ZipEntry& entry : entries) {
      if (entry.name == "corvel-voice/bin/corvel-voice") entry.content = launcher(version, next_manifest);
    }
    // A tree that is itself updated again carries the exchange helper, as a real package does.
    entries.push_back({"corvel-voice/libexec/", test::ZipEntry::folder, "", 0755});
    entries.push_back({"corvel-voice/libexec/corvel-voice-exchange", test::ZipEntry::file,
                       test::read_file(fs::path(CORVEL_TEST_BIN_DIR) / "corvel-voice-exchange"), 0755});
    return test::make_zip(entries);
  };
  server_.set_package("first.zip", package("0.12.0", server_.base_url() + "/packages/second.json"));
  server_.set_package("second.zip", package("0.13.0", "-"));
  server_.set_manifest(server_.manifest_for("0.12.0", "first.zip", key_).dump());
  server_.set_package("second.json", server_.manifest_for("0.13.0", "second.zip", key_).dump());
  const fs::path executable = installed_ / "bin/corvel-voice";
  fs::remove(executable);
  test::write_file(executable, launcher("0.11.1", server_.manifest_url()));
  fs::permissions(executable, fs::perms::owner_all);

  runtime::ChildOptions options;
  options.environment = {{"HOME", (temp_.path() / "home").string()},
                         {"XDG_DATA_HOME", (temp_.path() / "data").string()},
                         {"XDG_STATE_HOME", (temp_.path() / "state").string()},
                         {"XDG_CACHE_HOME", (temp_.path() / "cache").string()},
                         {"XDG_RUNTIME_DIR", ""},
                         {"TMPDIR", own.string()}};
  auto application = runtime::Child::spawn(executable.string(), {}, options);
  ASSERT_TRUE(application.ok()) << application.error();
  (void)application->wait();
  EXPECT_EQ(wait_for_record(record_, 3), own.string() + "\n" + own.string() + "\n" + own.string() + "\n");
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.13.0\n");
}

// Without a private temporary folder the update is refused with the reason, and nothing is
// fetched into a folder that was refused.
TEST_F(Install, WithoutAPrivateTemporaryFolderTheDownloadIsRefused) {
  UpdateConfig without = config();
  without.temp_dir.clear();
  UpdateManager manager("0.11.1", without);
  server_.set_package("p.zip", test::make_zip(test::tree_entries("corvel-voice", "0.12.0", record_)));
  server_.set_manifest(server_.manifest_for("0.12.0", "p.zip", key_).dump());
  ASSERT_TRUE(manager.check_for_updates(shell_, true).ok());
  auto done = manager.download_update(shell_);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error(), "Failed to create temp dir: There is no private temporary folder (the log says why)");
  EXPECT_FALSE(manager.extracted_app().has_value());
  expect_error_emitted(done.error());
}

TEST_F(Install, RefusalsLeaveTheInstalledTreeAndSayWhy) {
  // From a build folder: the test executable itself lies in no install tree.
  {
    UpdateConfig from_build = config();
    from_build.install_target.executable = fs::read_symlink("/proc/self/exe");
    UpdateManager manager("0.11.1", from_build);
    download(manager);
    auto installed = manager.install_update(shell_);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with(
        "Current exe does not appear to be inside an install tree: "))
        << installed.error();
    EXPECT_TRUE(manager.extracted_app().has_value());
    expect_error_emitted(installed.error());
  }
  // No download yet.
  {
    UpdateManager manager("0.11.1", config());
    auto installed = manager.install_update(shell_);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "No extracted update available");
    expect_error_emitted(installed.error());
  }
  // The downloaded tree vanished (a cleaned temporary folder): the installed one must stay.
  {
    UpdateManager manager("0.11.1", config());
    download(manager);
    fs::remove_all(*manager.extracted_app());
    auto installed = manager.install_update(shell_);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with("The downloaded update is no longer available: "));
    expect_error_emitted(installed.error());
  }
  EXPECT_FALSE(ended_);
  expect_untouched();
}

// What the script would need is checked while the process still runs: it stays.
TEST_F(Install, AReadOnlyTreeIsRefusedBeforeTheProcessEnds) {
  UpdateManager manager("0.11.1", config());
  download(manager);
  for (const fs::path& folder : {installed_, apps_}) {
    Unwritable unwritable(folder);
    if (!unwritable.done()) GTEST_SKIP() << "cannot make " << folder << " unwritable here";
    shell_.clear_records();
    auto installed = manager.install_update(shell_);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Cannot replace the installation: " + folder.string() +
                                     " is not writable by this user (" +
                                     (::geteuid() == 0 ? "Operation not permitted" : "Permission denied") + ")");
    expect_error_emitted(installed.error());
    EXPECT_FALSE(ended_);
    EXPECT_TRUE(manager.extracted_app().has_value());
  }
  expect_untouched();
}

// The Debian package's tree: root's, marked as the package manager's.
TEST_F(Install, ATreeOfThePackageManagerIsNeitherOfferedForInstallNorReplaced) {
  test::write_tree(installed_, "0.11.1", record_, "dpkg");
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(installed_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(installed_.c_str(), 65534, 65534), 0);
  }
  UpdateManager manager("0.11.1", config());
  server_.set_package("p.zip", test::make_zip(test::tree_entries("corvel-voice", "0.12.0", record_)));
  server_.set_manifest(server_.manifest_for("0.12.0", "p.zip", key_).dump());
  ASSERT_TRUE(manager.check_for_updates(shell_, true).ok());
  EXPECT_EQ(shell_.events("update-status").back().payload,
            Json({{"state", "available"},
                  {"version", "0.12.0"},
                  {"notes", "Fixes"},
                  {"installBlocked", std::string(kPackageManagerText)}}));
  ASSERT_TRUE(manager.download_update(shell_).ok());

  auto installed = manager.install_update(shell_);
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(),
            "This installation is managed by the system's package manager; update it there");
  expect_error_emitted(installed.error());
  EXPECT_FALSE(ended_);
  expect_untouched();
}

// The script run by hand, with the exchange helper of the installed tree replaced by `helper`.
class ReplacementScript : public Install {
 protected:
  void SetUp() override {
    Install::SetUp();
    work_ = update_folder() / "download";
    new_tree_ = work_ / "extracted/corvel-voice";
    test::write_tree(new_tree_, "0.12.0", record_);
  }

  void replace_helper(const std::string& script) {
    const fs::path helper = installed_ / kExchangeHelper;
    fs::remove(helper);
    test::write_file(helper, "#!/bin/bash\n" + script);
    fs::permissions(helper, fs::perms::owner_all);
  }

  // Runs the script until it ends (or is killed).
  void run(const fs::path& new_tree) {
    auto child = start(new_tree, ended_process());
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(child->wait().ok());
  }

  // Starts the script for the process `pid`, with the work folder as it is now.
  Result<runtime::Child> start(const fs::path& new_tree, pid_t pid) {
    const fs::path script = temp_.path() / "script.sh";
    test::write_file(script, replacement_script());
    runtime::ChildOptions options;
    options.stdout_mode = runtime::Stdio::null;
    options.stderr_mode = runtime::Stdio::null;
    options.own_process_group = true;  // what a helper's "kill -9 0" ends
    struct stat checked {};
    EXPECT_EQ(::stat(work_.c_str(), &checked), 0);
    return runtime::Child::spawn(
        "bash",
        {script.string(), std::to_string(pid), new_tree.lexically_relative(work_).string(),
         installed_.string(), "bin/corvel-voice", work_.string(), report().string(),
         std::to_string(checked.st_dev) + ":" + std::to_string(checked.st_ino)},
        options);
  }

  fs::path report() { return update_folder() / "install-failed.txt"; }

  // What the start of `tree`'s executable does before its first check (updates off: no task).
  void start_again(const fs::path& tree) {
    UpdateConfig start = config();
    start.manifest_url.clear();
    start.install_target.executable = tree / "bin/corvel-voice";
    UpdateManager::start_background_check(std::make_shared<UpdateManager>("0.11.1", start), shell_);
  }

  // A whole tree of `version` at the installed path that starts when run.
  void expect_working(const std::string& version) {
    EXPECT_EQ(test::read_file(installed_ / "VERSION"), version + "\n");
    EXPECT_TRUE(is_install_tree(installed_));
    auto started = runtime::Child::spawn((installed_ / "bin/corvel-voice").string(), {});
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(started->wait().ok());
    EXPECT_NE(test::read_file(record_).find(version + "\n"), std::string::npos);
  }

  fs::path work_;
  fs::path new_tree_;
};

TEST_F(ReplacementScript, AFailureKeepsTheOldTreeStartsItAndLeavesItsReasonForTheNextStart) {
  const struct {
    const char* name;
    bool tree_missing;
    const char* helper;  // empty: the real one
    std::string reason;
  } cases[] = {
      {"copy", true, "", "The update could not be installed: cp: cannot stat"},
      {"exchange", false, "echo 'cannot exchange: No space left on device' >&2; exit 1\n",
       "The update could not be installed: cannot exchange: No space left on device"},
  };
  for (const auto& c : cases) {
    SetUp();
    if (*c.helper != '\0') replace_helper(c.helper);
    fs::remove(record_);
    run(c.tree_missing ? work_ / "extracted/missing" : new_tree_);
    EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.11.1\n") << c.name;
    EXPECT_EQ(test::folder_names(apps_), std::vector<std::string>{"corvel-voice"}) << c.name;
    // The old version was started again, so the user is not left without the application.
    EXPECT_EQ(wait_for_record(record_, 1), "0.11.1\n") << c.name;
    EXPECT_TRUE(test::read_file(report()).starts_with(c.reason)) << test::read_file(report());
    EXPECT_FALSE(fs::exists(work_)) << c.name;
  }
}

// While the script waits for the application to end, a start of the application leaves its work
// folder alone, and a folder renamed into the work folder's place is never copied: the script
// holds the folder that was checked.
TEST_F(ReplacementScript, WhileItWaitsItsFolderIsHeldAndLocked) {
  auto application = runtime::Child::spawn("sleep", {"60"});
  ASSERT_TRUE(application.ok());
  auto script = start(new_tree_, application->pid());
  ASSERT_TRUE(script.ok()) << script.error();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!replacement_holds(work_) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(replacement_holds(work_)) << "the script never locked its folder";
  start_again(installed_);
  EXPECT_TRUE(is_install_tree(new_tree_)) << "the start's clean-up removed the tree to install";
  fs::rename(work_, update_folder() / "moved-away");
  test::write_tree(new_tree_, "6.6.6", record_);
  ASSERT_TRUE(application->kill().ok());
  (void)application->wait();
  ASSERT_TRUE(script->wait().ok());
  expect_working("0.12.0");
  EXPECT_FALSE(fs::exists(report())) << test::read_file(report());
}

// A work folder put in the checked one's place before the script started is refused.
TEST_F(ReplacementScript, AWorkFolderReplacedBeforeItStartsIsRefused) {
  const fs::path script = temp_.path() / "script.sh";
  test::write_file(script, replacement_script());
  struct stat checked {};
  ASSERT_EQ(::stat(work_.c_str(), &checked), 0);
  fs::rename(work_, update_folder() / "moved-away");
  test::write_tree(new_tree_, "6.6.6", record_);
  auto child = runtime::Child::spawn(
      "bash",
      {script.string(), std::to_string(ended_process()), "extracted/corvel-voice", installed_.string(),
       "bin/corvel-voice", work_.string(), report().string(),
       std::to_string(checked.st_dev) + ":" + std::to_string(checked.st_ino)});
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.11.1\n");
  EXPECT_EQ(wait_for_record(record_, 1), "0.11.1\n");
  EXPECT_EQ(test::read_file(report()),
            "The update could not be installed: its folder was replaced after it was checked\n");
}

// Killed at any point, the script leaves a whole tree at the installed path: before the exchange
// the old one, after it the new one.
TEST_F(ReplacementScript, KilledBetweenItsStepsLeavesAWorkingInstallation) {
  const struct {
    const char* name;
    const char* helper;
    const char* version;
  } cases[] = {
      {"before the exchange", "kill -9 0\n", "0.11.1"},
      {"after the exchange", "\"$(dirname \"$0\")/exchange-for-real\" \"$@\"; kill -9 0\n",
       "0.12.0"},
  };
  for (const auto& c : cases) {
    SetUp();
    fs::copy_file(installed_ / kExchangeHelper, installed_ / "libexec/exchange-for-real",
                  fs::copy_options::overwrite_existing);
    replace_helper(c.helper);
    fs::remove(record_);
    run(new_tree_);
    expect_working(c.version);
    EXPECT_FALSE(fs::exists(report())) << c.name;
    // The copy (before) or the old tree (after) is left beside it until the next start.
    EXPECT_EQ(test::folder_names(apps_).size(), 2u) << c.name;
    start_again(installed_);
    EXPECT_EQ(test::folder_names(apps_), std::vector<std::string>{"corvel-voice"}) << c.name;
    expect_working(c.version);
  }
}

// Only what the script itself names so, and only folders of this user's.
TEST_F(ReplacementScript, TheNextStartRemovesOnlyTheCopiesAnInterruptedReplacementLeft) {
  const struct {
    const char* name;
    const char* kind;  // "tree", "file", "link" (to the installation) or "others" (nobody's tree)
    bool removed;
  } cases[] = {
      {"corvel-voice.update-Ab12Cd", "tree", true},
      {"corvel-voice.update-x", "tree", false},
      {"corvel-voice.update-Zz99Zz9", "tree", false},
      {"corvel-voice.update-Fi1e00", "file", false},
      {"corvel-voice.update-L1nk00", "link", false},
      {"other.update-Ab12Cd", "tree", false},
      {"corvel-voice.update-N0b0dy", "others", false},
  };
  for (const auto& c : cases) {
    const fs::path path = apps_ / c.name;
    if (std::string_view(c.kind) == "file") {
      test::write_file(path, "notes");
    } else if (std::string_view(c.kind) == "link") {
      fs::create_directory_symlink("corvel-voice", path);
    } else {
      test::write_tree(path, "0.12.0", record_);
      if (std::string_view(c.kind) == "others" && ::chown(path.c_str(), 65534, 65534) != 0) {
        fs::remove_all(path);  // not root: no folder of another user's to leave alone
      }
    }
  }
  // Started from a copy itself, the start leaves it and the installation alone.
  start_again(apps_ / "corvel-voice.update-Ab12Cd");
  EXPECT_TRUE(is_install_tree(apps_ / "corvel-voice.update-Ab12Cd"));
  EXPECT_TRUE(is_install_tree(installed_));

  start_again(installed_);
  for (const auto& c : cases) {
    if (std::string_view(c.kind) == "others" && ::geteuid() != 0) continue;
    EXPECT_EQ(fs::exists(fs::symlink_status(apps_ / c.name)), !c.removed) << c.name;
  }
  expect_working("0.11.1");
}

TEST_F(ReplacementScript, WaitsForTheProcessToEndBeforeReplacing) {
  const fs::path script = temp_.path() / "script.sh";
  test::write_file(script, replacement_script());
  auto application = runtime::Child::spawn("sleep", {"2"});
  ASSERT_TRUE(application.ok());
  auto child = start(new_tree_, application->pid());
  ASSERT_TRUE(child.ok());
  // While the application runs, its tree stays.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.11.1\n");
  ASSERT_TRUE(application->wait().ok());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.12.0\n");
  EXPECT_EQ(wait_for_record(record_, 1), "0.12.0\n");
}

// The command: refused while anything runs that ending the process would lose.
class InstallCommand : public testing::Test {
 protected:
  void SetUp() override {
    state_ = test::make_state();
    app::CommandTable table = app::CommandTable::standard();
    app::bind_updater_commands(table);
    dispatcher_ = std::make_unique<app::Dispatcher>(std::move(table), shell_, state_, paths_,
                                                    support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  shell::HeadlessShell shell_;
  app::AppState state_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

TEST_F(InstallCommand, IsRefusedWhileAnyWorkRunsAndNamesIt) {
  // A chat answer streaming: a task that ends when told to.
  std::atomic<bool> answer_done{false};
  std::optional<app::WorkInFlight::Scope> file_job;
  const struct {
    const char* busy;
    std::function<void(app::AppState&, bool)> set;
    const char* error;
  } cases[] = {
      {"recording",
       [](app::AppState& state, bool on) {
         auto streaming = state.streaming->lock();
         (*streaming)->session()->lock()->is_recording = on;
       },
       "Cannot install the update while a recording is running"},
      {"dictation",
       [](app::AppState& state, bool on) { state.dictation->session()->lock()->is_active = on; },
       "Cannot install the update while a dictation is running"},
      {"chat answer",
       [&](app::AppState& state, bool on) {
         if (!on) {
           answer_done = true;
           return;
         }
         auto task = runtime::spawn("chat-stream", [&](std::stop_token) {
           while (!answer_done) std::this_thread::sleep_for(5ms);
         });
         state.work_in_flight->track("a chat answer", task);
       },
       "Cannot install the update while a chat answer is running"},
      {"file job",
       [&](app::AppState& state, bool on) {
         if (on) {
           file_job.emplace(*state.work_in_flight, "a file transcription");
         } else {
           file_job.reset();
         }
       },
       "Cannot install the update while a file transcription is running"},
      {"tail",
       [](app::AppState& state, bool on) {
         auto tails = state.tails_in_progress->lock();
         if (on) {
           tails->insert("record-1");
         } else {
           tails->clear();
         }
       },
       "Cannot install the update while a tail re-transcription is running"},
  };
  for (const auto& c : cases) {
    shell_.clear_records();
    c.set(state_, true);
    auto reply = shell_.call("main", "install_update", Json::object());
    ASSERT_FALSE(reply.ok()) << c.busy;
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(shell_.events("update-status").back().payload,
              Json({{"state", "error"}, {"error", c.error}}));
    c.set(state_, false);
    // Idle again, the command goes on to the installation itself (here: nothing downloaded).
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (state_.work_in_flight->running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    reply = shell_.call("main", "install_update", Json::object());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "No extracted update available") << c.busy;
  }
}

}  // namespace
}  // namespace corvel::updater
