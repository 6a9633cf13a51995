// The shell across processes: one instance per identifier, and site data that outlives a run.
#include "shell/gtk_shell.h"

#include <unistd.h>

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

std::string unique_identifier(const char* purpose) {
  return std::string("app.quillhorn.corveltest.") + purpose + std::to_string(getpid());
}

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
  launcher.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reopened, 1);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.output, "");  // it handed over and never served pages of its own
}

TEST(PersistentWebContext, LocalStorageSurvivesARestart) {
  test::TempFolder folder;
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

}  // namespace
}  // namespace corvel::shell
