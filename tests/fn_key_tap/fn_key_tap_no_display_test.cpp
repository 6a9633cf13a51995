// The hotkey tap where it cannot run: no X display at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_receiver/receiver.h"
#include "fn_key_tap/fn_key_tap.h"
#include "support/log.h"

namespace corvel::fn_key_tap {
namespace {

using testing::eventually;

// Follows the hotkey tap's process-wide state where no X display exists: untouched, then after a
// failed start, then after a second start. The tests depend on their order within one process,
// since the first expects a null state and an installation leaves a state object behind.
std::string read_log(const std::filesystem::path& file) {
  log::flush();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FnKeyTapState, FlagChangesBeforeAnyInstallationDoNothing) {
  set_dictation_active();
  clear_dictation_active();
  EXPECT_EQ(fn_tap_state(), nullptr);
  EXPECT_FALSE(fn_tap_installed());
}

TEST(FnKeyTapState, WithoutADisplayTheTapFailsWithAClearTextAndMayBeInstalledAgain) {
  unsetenv("DISPLAY");
  auto folder = std::filesystem::temp_directory_path() / ("fn_key_tap_log_" + std::to_string(getpid()));
  auto file = folder / "corvel.log";
  ASSERT_TRUE(log::install_log_sink(log::SinkOptions{file, 5'000'000, false}).ok());

  ASSERT_TRUE(start_fn_key_tap([](bool) {}, [] {}).ok());
  auto first = fn_tap_state();
  // The start returned ok although no display can be opened. The failure shows only later, when
  // the installed mark goes away, so the log is read after this wait.
  ASSERT_TRUE(eventually([] { return !fn_tap_installed(); }));
  EXPECT_NE(read_log(file).find("Fn key event tap failed: Cannot open the X display \"\": the hotkey "
                                "needs an X11 session (DISPLAY)"),
            std::string::npos)
      << read_log(file);

  // A later installation works on the state the rest of the application already reaches.
  first->set_dictation_active(true);
  // The flag is true at this point. The second start has to put it back to false on the same
  // object.
  ASSERT_TRUE(start_fn_key_tap([](bool) {}, [] {}).ok());
  EXPECT_EQ(fn_tap_state(), first);
  EXPECT_FALSE(first->dictation_active());
  ASSERT_TRUE(eventually([] { return !fn_tap_installed(); }));

  log::uninstall_log_sink();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvel::fn_key_tap
