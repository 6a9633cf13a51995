#include <gtest/gtest.h>

#include <thread>

#include "app/app_menu.h"
#include "app/dispatcher.h"
#include "app/handlers.h"
#include "app/stand_in_state.h"
#include "support/temp_folder.h"
#include "app/tray.h"
#include "app/windows.h"
#include "dictation/dictation_manager.h"
#include "shell/headless_shell.h"
#include "support/build_settings.h"
#include "support/paths.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;
using shell::ButtonState;
using shell::MouseButton;

// The handlers of start-up on a headless shell whose main window exists and is visible.
class Menus : public testing::Test {
 protected:
  Menus() {
    install_handlers(shell_, state_, dispatcher_);
    EXPECT_TRUE(shell_.create_window(main_window_options()).ok());
  }

  bool main_visible() { return shell_.window(kMainWindow)->visible; }
  std::size_t operations(const char* operation, const char* label) {
    std::size_t count = 0;
    for (const auto& done : shell_.window_operations()) {
      count += done.operation == operation && done.label == label;
    }
    return count;
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  shell::HeadlessShell shell_;
  AppState state_ = test::make_state();
  Dispatcher dispatcher_{CommandTable::standard(), shell_, state_, paths_,
                         support::build_settings()};
};

TEST_F(Menus, ShowHideTogglesTheMainWindowAndFocusesItWhenShown) {
  shell_.activate_tray_menu("tray_show_hide");
  EXPECT_FALSE(main_visible());
  shell_.activate_tray_menu("tray_show_hide");
  EXPECT_TRUE(main_visible());
  EXPECT_TRUE(shell_.window(kMainWindow)->focused);
}

TEST_F(Menus, OnlyTheReleaseOfTheLeftButtonToggles) {
  for (auto [button, state] : {std::pair(MouseButton::Right, ButtonState::Up),
                               std::pair(MouseButton::Right, ButtonState::Down),
                               std::pair(MouseButton::Middle, ButtonState::Up),
                               std::pair(MouseButton::Left, ButtonState::Down)}) {
    shell_.click_tray(button, state);
  }
  EXPECT_TRUE(main_visible());
  EXPECT_EQ(operations("hide", kMainWindow), 0u);
  shell_.click_tray(MouseButton::Left, ButtonState::Up);
  EXPECT_FALSE(main_visible());
}

// Closing "main" never ends the application, whose hotkey still works: with a tray host the window
// hides, to come back from the tray; with none it is minimized and stays in the window list.
TEST_F(Menus, ClosingMainHidesItWithATrayHostMinimizesItWithoutAndASecondLaunchShowsAndFocusesIt) {
  ASSERT_TRUE(shell_.install_tray(tray_options()).ok());
  for (bool host : {true, false, true}) {
    SCOPED_TRACE(host ? "a tray host" : "no tray host");
    shell_.set_tray_host(host);
    shell_.request_close(kMainWindow);
    ASSERT_TRUE(shell_.window(kMainWindow).has_value());
    EXPECT_EQ(main_visible(), !host);
    EXPECT_EQ(shell_.window(kMainWindow)->minimized, !host);
    shell_.reopen();
    EXPECT_TRUE(main_visible());
    EXPECT_FALSE(shell_.window(kMainWindow)->minimized);
    EXPECT_TRUE(shell_.window(kMainWindow)->focused);
  }
}

TEST_F(Menus, AcknowledgementsTwiceLeavesOneFocusedWindowAndClosingDestroysIt) {
  shell_.activate_menu("acknowledgements");
  shell_.activate_menu("acknowledgements");
  auto window = shell_.window(kAcknowledgementsWindow);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->focused);
  EXPECT_EQ(operations("create", kAcknowledgementsWindow), 1u);
  EXPECT_EQ(window->options.page, "acknowledgements.html");
  EXPECT_EQ(window->options.title, "Acknowledgements");
  EXPECT_EQ(std::pair(window->options.width, window->options.height), std::pair(420, 520));
  EXPECT_FALSE(window->options.resizable || window->options.minimizable ||
               window->options.maximizable);
  EXPECT_TRUE(window->options.closable);

  shell_.request_close(kAcknowledgementsWindow);
  EXPECT_FALSE(shell_.window(kAcknowledgementsWindow).has_value());
  shell_.activate_menu("acknowledgements");
  EXPECT_TRUE(shell_.window(kAcknowledgementsWindow).has_value());
  EXPECT_EQ(operations("create", kAcknowledgementsWindow), 2u);
}

// The overlay closed by a close request goes as any other window does, and is made again at
// once, hidden, for the next dictation to show; the main window is not touched.
TEST_F(Menus, AnOverlayClosedByACloseRequestIsMadeAgainHidden) {
  ASSERT_TRUE(state_.dictation->prepare_overlay(shell_).ok());
  shell_.request_close(dictation::kOverlayLabel);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (operations("create", dictation::kOverlayLabel) < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(operations("create", dictation::kOverlayLabel), 2u);
  const auto overlay = shell_.window(dictation::kOverlayLabel);
  ASSERT_TRUE(overlay.has_value());
  EXPECT_FALSE(overlay->visible);
  EXPECT_FALSE(overlay->options.visible);
  EXPECT_TRUE(main_visible());
}

// The window opens inside the work area of the main window's monitor, wherever that monitor lies:
// centred, or from the area's corner when the area is smaller than the window.
TEST_F(Menus, AcknowledgementsOpenInsideTheWorkAreaOfTheMainWindowsMonitor) {
  struct Case {
    shell::MonitorGeometry monitor;
    std::pair<int, int> position;
  };
  for (const Case& c : {
           Case{{1920, 0, 2560, 1440, 1920, 27, 2560, 1413, 1.0}, {1920 + 1070, 27 + 446}},
           Case{{-1280, 200, 1280, 1024, -1280, 200, 1280, 984, 1.0}, {-1280 + 430, 200 + 232}},
           Case{{0, 0, 400, 500, 0, 32, 400, 468, 1.0}, {0, 32}},
       }) {
    shell_.set_monitor(c.monitor);
    shell_.activate_menu("acknowledgements");
    auto window = shell_.window(kAcknowledgementsWindow);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->options.position, c.position) << c.monitor.x << "," << c.monitor.y;
    shell_.request_close(kAcknowledgementsWindow);
  }
}

TEST_F(Menus, CheckForUpdatesRunsANonSilentCheck) {
  shell_.activate_menu("check_for_updates");
  // A non-silent check reports how it ended; this build has no update source, which it says
  // once. Waiting for it also keeps the check from outliving the shell it reports to.
  auto ended = shell_.wait_for_event("update-status", 30s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->payload,
            Json({{"state", "error"}, {"error", "This build has no update source"}}));
}

TEST_F(Menus, QuitEndsWithStatusZeroAndOtherIdsDoNothing) {
  shell_.activate_menu("about");
  shell_.activate_tray_menu("unknown");
  EXPECT_EQ(shell_.exit_status(), std::nullopt);
  shell_.activate_tray_menu("tray_quit");
  EXPECT_EQ(shell_.exit_status(), 0);
}

// The entries as text: "id=label", "-" for a separator, the standard items by name.
std::string describe(const shell::MenuEntry& entry) {
  static const char* const kStandard[] = {"About",     "Hide",     "HideOthers", "ShowAll", "Quit",
                                          "Undo",      "Redo",     "Cut",        "Copy",    "Paste",
                                          "SelectAll", "Minimize", "CloseWindow"};
  switch (entry.kind) {
    case shell::MenuEntry::Kind::Item: return entry.id + "=" + entry.label;
    case shell::MenuEntry::Kind::Separator: return "-";
    case shell::MenuEntry::Kind::Standard: return kStandard[static_cast<int>(entry.standard)];
  }
  return "?";
}

// The labels are what the user reads: the own app-menu items end in three full stops.
TEST(MenuItems, AppMenuAndTrayCarryTheirIdsAndLabels) {
  shell::AppMenu menu = build_app_menu();
  std::vector<std::string> items;
  for (const auto& submenu : menu.submenus) {
    items.push_back("[" + submenu.title + "]");
    for (const auto& entry : submenu.entries) items.push_back(describe(entry));
  }
  EXPECT_EQ(items, (std::vector<std::string>{
                       "[Corvelion]", "About", "acknowledgements=Acknowledgements...",
                       "check_for_updates=Check for Updates...", "-", "Hide", "-", "Quit", "[Edit]",
                       "Undo", "Redo", "-", "Cut", "Copy", "Paste", "SelectAll", "[Window]",
                       "Minimize", "CloseWindow"}));
  EXPECT_EQ(menu.about.name, "Corvelion");
  EXPECT_EQ(menu.about.version, "0.11.1");

  shell::TrayOptions tray = tray_options();
  std::vector<std::string> entries;
  for (const auto& item : tray.items) entries.push_back(item.id + "=" + item.label);
  EXPECT_EQ(entries, (std::vector<std::string>{"tray_show_hide=Show/Hide Window",
                                               "tray_toggle_dictation=Start Dictation", "=",
                                               "tray_quit=Quit Corvelion"}));
  EXPECT_EQ(tray.tooltip, "Corvelion");
  EXPECT_EQ(tray.icon_png, menu.about.icon_png);
}

}  // namespace
}  // namespace corvel::app
