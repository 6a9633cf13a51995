#include <gtest/gtest.h>

#include <fstream>

#include "app/app_process.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

// Tests run as root, for whom permission bits do not stop a write: a regular file where the
// data folder's parent should be makes creating the history folder fail for anyone.
TEST(StartupFailure, UnwritableHistoryFolderEndsTheStartWithTheCause) {
  test::TempFolder root;
  std::ofstream(root.path() / "not-a-folder") << "x";
  test::Environment environment = test::folders_under(root.path());
  for (auto& [name, value] : environment) {
    if (name == "XDG_DATA_HOME") value = (root.path() / "not-a-folder" / "data").string();
  }

  auto child = test::start_app(environment);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string errors = test::read_all(child->stderr_fd());
  auto status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();

  EXPECT_NE(status->code().value_or(0), 0) << status->text();
  EXPECT_NE(errors.find("Failed to initialize history database: "), std::string::npos) << errors;
  // The cause follows the message on the same line.
  std::string line = errors.substr(errors.find("Failed to initialize history database: "));
  EXPECT_GT(line.substr(0, line.find('\n')).size(),
            std::string("Failed to initialize history database: ").size())
      << errors;
  EXPECT_FALSE(std::filesystem::exists(root.path() / "state" / "app.quillhorn.corvelvoice"))
      << "the log sink is installed only once the shell runs";
}

// A Wayland-only session, or a display that nobody serves: one line that says what is needed.
TEST(StartupFailure, WithoutAnXDisplayTheStartEndsWithOneLineSayingWhatItNeeds) {
  for (const char* display : {"", ":97"}) {
    SCOPED_TRACE(std::string("DISPLAY=") + display);
    test::TempFolder root;
    test::Environment environment = test::folders_under(root.path());
    environment.emplace_back("DISPLAY", display);
    auto child = test::start_app(environment);
    ASSERT_TRUE(child.ok()) << child.error();
    const std::string errors = test::read_all(child->stderr_fd());
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_NE(status->code().value_or(0), 0) << status->text();
    EXPECT_EQ(errors, "Cannot open the X display \"" + std::string(display) +
                          "\": Corvelion needs an X11 session (DISPLAY; under Wayland it runs "
                          "through XWayland)\n");
  }
}

}  // namespace
}  // namespace corvel::app
