#include <thread>

#include <gtest/gtest.h>

#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "dictation/dictation_manager.h"
#include "runtime/child.h"
#include "shell/headless_shell.h"
#include "streaming/streaming_manager.h"
#include "support/build_settings.h"
#include "support/paths.h"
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

  UpdateConfig config() {
    UpdateConfig config;
    config.manifest_url = server_.manifest_url();
    config.public_key = key_.public_key();
    config.ca_file = server_.ca_file();
    config.temp_dir = temp_.path() / "tmp";
    return config;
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

  InstallTarget target(bool* ended) {
    InstallTarget target;
    target.executable = installed_ / "bin/corvel-voice";
    target.pid = ended_process();
    target.end_process = [ended] { *ended = true; };
    return target;
  }

  void expect_error_emitted(const std::string& error) {
    ASSERT_FALSE(shell_.events("update-status").empty());
    EXPECT_EQ(shell_.events("update-status").back().payload,
              Json({{"state", "error"}, {"error", error}}));
  }

  test::TempFolder temp_;
  fs::path apps_;
  fs::path installed_;
  fs::path record_;
  test::UpdateServer server_;
  test::SigningKey key_;
  shell::HeadlessShell shell_;
};

TEST_F(Install, TheScriptSwapsTheTreesAndStartsTheInstalledExecutable) {
  UpdateManager manager("0.11.1", config());
  download(manager);
  const fs::path work = manager.extracted_app()->parent_path().parent_path();
  bool ended = false;

  auto installed = manager.install_update(shell_, target(&ended));
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_TRUE(ended);

  EXPECT_EQ(wait_for_record(record_, 1), "0.12.0\n");
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.12.0\n");
  EXPECT_TRUE(is_install_tree(installed_));
  // Only the new tree is left beside nothing else, the work folder (script included) is gone,
  // and no part of a path ran as a command.
  EXPECT_TRUE(wait_until_gone(work));
  EXPECT_EQ(test::folder_names(apps_), std::vector<std::string>{"corvel-voice"});
  EXPECT_FALSE(fs::exists(fs::current_path() / "injected"));
  EXPECT_FALSE(fs::exists(temp_.path() / "injected"));
  EXPECT_TRUE(shell_.events("update-status").empty());
}

TEST_F(Install, RefusalsLeaveTheInstalledTreeAndSayWhy) {
  // From a build folder: the test executable itself lies in no install tree.
  {
    UpdateManager manager("0.11.1", config());
    download(manager);
    bool ended = false;
    InstallTarget from_build = target(&ended);
    from_build.executable = fs::read_symlink("/proc/self/exe");
    auto installed = manager.install_update(shell_, from_build);
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with(
        "Current exe does not appear to be inside an install tree: "))
        << installed.error();
    EXPECT_FALSE(ended);
    EXPECT_TRUE(manager.extracted_app().has_value());
    expect_error_emitted(installed.error());
  }
  // No download yet.
  {
    UpdateManager manager("0.11.1", config());
    bool ended = false;
    auto installed = manager.install_update(shell_, target(&ended));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "No extracted update available");
    EXPECT_FALSE(ended);
    expect_error_emitted(installed.error());
  }
  // The downloaded tree vanished (a cleaned temporary folder): the installed one must stay.
  {
    UpdateManager manager("0.11.1", config());
    download(manager);
    fs::remove_all(*manager.extracted_app());
    bool ended = false;
    auto installed = manager.install_update(shell_, target(&ended));
    ASSERT_FALSE(installed.ok());
    EXPECT_TRUE(installed.error().starts_with("The downloaded update is no longer available: "));
    EXPECT_FALSE(ended);
    expect_error_emitted(installed.error());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.11.1\n");
  EXPECT_EQ(test::read_file(record_), "");
}

// The script run by hand on a tree whose replacement fails part way.
class ReplacementScript : public Install {
 protected:
  // Runs the script to its end with `path_prefix` in front of PATH.
  void run(const fs::path& new_tree, const fs::path& work, const std::string& path_prefix = "") {
    const fs::path script = temp_.path() / "script.sh";
    test::write_file(script, replacement_script());
    runtime::ChildOptions options;
    options.stdout_mode = runtime::Stdio::null;
    options.stderr_mode = runtime::Stdio::null;
    if (!path_prefix.empty()) {
      options.environment.emplace_back("PATH", path_prefix + ":" + std::getenv("PATH"));
    }
    auto child = runtime::Child::spawn(
        "bash",
        {script.string(), std::to_string(ended_process()), new_tree.string(), installed_.string(),
         "bin/corvel-voice", work.string()},
        options);
    ASSERT_TRUE(child.ok()) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
  }

  void expect_old_tree_working() {
    EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.11.1\n");
    EXPECT_TRUE(is_install_tree(installed_));
    EXPECT_EQ(test::folder_names(apps_), std::vector<std::string>{"corvel-voice"});
    // The old version was started again, so the user is not left without the application.
    EXPECT_EQ(wait_for_record(record_, 1), "0.11.1\n");
  }
};

TEST_F(ReplacementScript, ANewTreeThatCannotBeCopiedLeavesTheOldOne) {
  const fs::path work = temp_.path() / "work";
  run(work / "extracted/missing", work);
  expect_old_tree_working();
}

TEST_F(ReplacementScript, AFailedMoveIntoPlacePutsTheOldTreeBack) {
  const fs::path work = temp_.path() / "work";
  test::write_tree(work / "extracted/corvel-voice", "0.12.0", record_);
  // An mv that fails when it would put the staged new tree in the installed tree's place.
  const fs::path shims = temp_.path() / "shims";
  test::write_file(shims / "mv",
                   "#!/bin/bash\n"
                   "for last; do :; done\n"
                   "if [[ \"$last\" == \"$CORVEL_INSTALLED\" && \"${@: -2:1}\" == *.new-* ]]; then exit 1; fi\n"
                   "exec /bin/mv \"$@\"\n");
  fs::permissions(shims / "mv", fs::perms::owner_all);
  setenv("CORVEL_INSTALLED", installed_.c_str(), 1);
  run(work / "extracted/corvel-voice", work, shims.string());
  unsetenv("CORVEL_INSTALLED");
  expect_old_tree_working();
}

TEST_F(ReplacementScript, WaitsForTheProcessToEndBeforeReplacing) {
  const fs::path work = temp_.path() / "work";
  test::write_tree(work / "extracted/corvel-voice", "0.12.0", record_);
  const fs::path script = temp_.path() / "script.sh";
  test::write_file(script, replacement_script());
  auto application = runtime::Child::spawn("sleep", {"2"});
  ASSERT_TRUE(application.ok());
  auto child = runtime::Child::spawn(
      "bash", {script.string(), std::to_string(application->pid()),
               (work / "extracted/corvel-voice").string(), installed_.string(), "bin/corvel-voice",
               work.string()});
  ASSERT_TRUE(child.ok());
  // While the application runs, its tree stays.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.11.1\n");
  ASSERT_TRUE(application->wait().ok());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(test::read_file(installed_ / "VERSION"), "0.12.0\n");
  EXPECT_EQ(wait_for_record(record_, 1), "0.12.0\n");
}

// The command: refused while the application is recording or dictating.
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

TEST_F(InstallCommand, IsRefusedWhileARecordingOrADictationRuns) {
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
    reply = shell_.call("main", "install_update", Json::object());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "No extracted update available") << c.busy;
  }
}

}  // namespace
}  // namespace corvel::updater
