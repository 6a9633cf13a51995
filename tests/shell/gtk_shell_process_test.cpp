// The shell across processes: one instance per identifier, site data that outlives a run, and
// the programs it opens addresses with.
#include "shell/gtk_shell.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <glib.h>

#include <gtest/gtest.h>

#include "shell/child_process.h"
#include "support/temp_folder.h"

namespace corvel::shell::testing {
PageTable gui_pages();
}

namespace corvel::shell {
namespace {

const std::string kTestApp = std::string(CORVEL_TEST_BIN_DIR) + "/shell_test_app";

// The purpose separates the tests within one process, the process id separates processes; sharing
// an identifier would make one launch hand over to another.
std::string unique_identifier(const char* purpose) {
  return std::string("app.quillhorn.corveltest.") + purpose + std::to_string(getpid());
}

// This process is the running instance, and the test application is launched with the same
// identifier. run_to_end blocks until that launch ends, so it has its own thread while the main
// loop stays free to receive the activation.
TEST(SingleInstance, SecondLaunchActivatesTheRunningInstance) {
  const std::string identifier = unique_identifier("reopen");
  ShellConfig config;
  config.identifier = identifier;
  config.main_window.label = "main";
  config.main_window.page = "plain.html";
  config.pages = testing::gui_pages();
  GtkShell shell(std::move(config));
  int reopened = 0;
  testing::Finished second;
  std::thread launcher;
  // The activation itself ends the run, so status 0 means it arrived before the 60-second timer,
  // which would end it with 3.
  shell.set_reopen_handler([&] {
    ++reopened;
    shell.exit(0);
  });
  const int status = shell.run([&](Shell& running) -> Result<void> {
    g_timeout_add_seconds(60, [](gpointer app) {
      static_cast<Shell*>(app)->exit(3);
      return G_SOURCE_REMOVE;
    }, &running);
    launcher = std::thread([&] { second = testing::run_to_end({kTestApp}, {{"CORVEL_TEST_APP_ID", identifier}}); });
    return success();
  });
  // The thread writes second, so it may be read only after the join.
  launcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "");  // it handed over and never served pages of its own
}

TEST(PersistentWebContext, LocalStorageSurvivesARestart) {
  test::TempFolder folder;
  // Both runs get the same identifier and data folder, so the only thing that carries over between
  // the two processes is what the first left on disk. It finds null and stores a value; the second
  // must find "kept".
  const testing::Environment environment{{"CORVEL_TEST_APP_ID", unique_identifier("storage")},
                                         {"CORVEL_TEST_APP_PAGE", "storage.html"},
                                         {"CORVEL_TEST_APP_DATA", folder.path().string()}};
  const testing::Finished first = testing::run_to_end({kTestApp}, environment);
  const testing::Finished second = testing::run_to_end({kTestApp}, environment);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.output, "report stored null\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "report stored \"kept\"\n");
}

// The desktop's program for an address (a fake browser, found on PATH through its desktop entry)
// starts with the user's own environment: its TMPDIR is the user's, never the private folder the
// application made in it.
TEST(OpenUrl, TheOpenedProgramGetsTheUsersOwnTemporaryFolder) {
  namespace fs = std::filesystem;
  test::TempFolder root;
  const fs::path own = root.path() / "tmp";
  const fs::path seen = root.path() / "seen.txt";
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all);
  // The script writes to a .part file and renames it, so the waiting loop below never sees a
  // half-written result. ${TMPDIR-(unset)} prints "(unset)" only when the variable is missing,
  // which tells that case from an empty one.
  const fs::path browser = root.write("bin/fake-browser", "#!/bin/sh\nprintf '%s\\n' \"${TMPDIR-(unset)}\" > '" +
                                                              seen.string() + ".part' && mv '" + seen.string() +
                                                              ".part' '" + seen.string() + "'\n");
  fs::permissions(browser, fs::perms::owner_all);
  // The entry declares a handler for https addresses, and mimeapps.list below makes it the
  // default. Exec has no path, so the script is found only because its folder is on PATH.
  root.write("data/applications/fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=fake-browser %u\n"
             "MimeType=x-scheme-handler/https;\n");
  root.write("config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
  const char* path = std::getenv("PATH");
  // HOME and the XDG folders point into the temporary root, so the settings of whoever runs the
  // test do not choose the browser. The fake browser's folder comes first on PATH, and the
  // inherited folders stay behind it because the script needs sh and mv.
  const auto opened = testing::run_to_end({std::string(CORVEL_TEST_BIN_DIR) + "/open_url_probe", "https://example.org/help"},
                                          {{"HOME", (root.path() / "home").string()},
                                           {"XDG_DATA_HOME", (root.path() / "data").string()},
                                           {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                           {"XDG_STATE_HOME", (root.path() / "state").string()},
                                           {"XDG_CACHE_HOME", (root.path() / "cache").string()},
                                           {"XDG_RUNTIME_DIR", ""},
                                           {"TMPDIR", own.string()},
                                           {"PATH", (root.path() / "bin").string() + (path ? ":" + std::string(path) : "")}});
  ASSERT_EQ(opened.status, 0);
  // The probe prints its private folder. With the user's folder at root/tmp that is
  // root/tmp/corvel-voice, which proves that there was a changed TMPDIR the browser could have
  // inherited.
  EXPECT_EQ(opened.output, (own / "corvel-voice").string()) << "the start made no private folder";
  // The browser may still be running after the probe has ended, so its file is awaited for up to
  // 30 seconds, with a look every 20 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(seen)) << "the fake browser never ran";
  // The browser must have seen root/tmp itself, not the corvel-voice folder inside it; the newline
  // comes from the script's printf.
  EXPECT_EQ(test::read_file(seen), own.string() + "\n");
}

}  // namespace
}  // namespace corvel::shell
