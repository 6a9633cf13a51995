#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string_view>

#include "app/app_process.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

// A history store that cannot be opened ends the start: one line on standard error, with its
// cause, and the same line in the log file the user would send. Tests run as root, for whom
// permission bits do not stop a write: a regular file where the data folder's parent should be
// makes creating the history folder fail for anyone.
TEST(StartupFailure, AHistoryStoreThatCannotOpenEndsTheStartWithTheCauseInTheLogToo) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& root, test::Environment&)> spoil;
  } cases[] = {
      {"unwritable folder",
       [](const std::filesystem::path& root, test::Environment& environment) {
         std::ofstream(root / "not-a-folder") << "x";
         for (auto& [name, value] : environment) {
           if (name == "XDG_DATA_HOME") value = (root / "not-a-folder" / "data").string();
         }
       }},
      {"damaged database",
       [](const std::filesystem::path& root, test::Environment&) {
         test::write_file(root / "data/app.quillhorn.corvelvoice/history.db", std::string(8192, 'x'));
       }},
  };
  constexpr std::string_view kPrefix = "Failed to initialize history database: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder root;
    test::Environment environment = test::folders_under(root.path());
    c.spoil(root.path(), environment);

    auto child = test::start_app(environment);
    ASSERT_TRUE(child.ok()) << child.error();
    std::string errors = test::read_all(child->stderr_fd());
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();

    EXPECT_NE(status->code().value_or(0), 0) << status->text();
    const auto at = errors.find(kPrefix);
    ASSERT_NE(at, std::string::npos) << errors;
    // The cause follows the message on the same line.
    const std::string line = errors.substr(at, errors.find('\n', at) - at);
    EXPECT_GT(line.size(), kPrefix.size()) << errors;
    const std::string log =
        test::read_file(root.path() / "state/app.quillhorn.corvelvoice/Corvelion.log");
    EXPECT_NE(log.find("[ERROR] " + line + "\n"), std::string::npos) << log;
  }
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
