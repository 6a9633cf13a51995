// The window in front while the window manager names none for a moment, as it does between two
// windows, played on a display of the test's own where the test alone writes _NET_ACTIVE_WINDOW.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would clash with its declarations.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "desktop_receiver/private_display.h"
#include "desktop_receiver/receiver.h"
#include "text_injector/text_injector.h"

namespace corvel::text_injector {
namespace {

using namespace std::chrono_literals;

// A display of its own, made the process's DISPLAY while it lives, with one named window.
class FrontWindowBetweenTwo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
    if (const char* saved = std::getenv("DISPLAY")) saved_ = saved;
    setenv("DISPLAY", server_.display().c_str(), 1);
    display_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(display_, nullptr);
    root_ = DefaultRootWindow(display_);
    window_ = XCreateSimpleWindow(display_, root_, 0, 0, 200, 100, 0, 0, 0);
    XClassHint hint{const_cast<char*>("next"), const_cast<char*>("CorvelNextWindow")};
    XSetClassHint(display_, window_, &hint);
    name_active(0);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    if (saved_) setenv("DISPLAY", saved_->c_str(), 1);
  }

  void name_active(unsigned long window) {
    XChangeProperty(display_, root_, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&window), 1);
    XSync(display_, False);
  }
  // Whether some client (the reader: the test selects nothing) watches the root's properties.
  bool root_watched() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, root_, &attributes);
    return (attributes.all_event_masks & PropertyChangeMask) != 0;
  }

  testing::PrivateDisplay server_;
  std::optional<std::string> saved_;
  Display* display_ = nullptr;
  Window root_ = 0;
  Window window_ = 0;
};

TEST_F(FrontWindowBetweenTwo, TheWindowNamedAfterAMomentWithoutOneIsTheFrontWindow) {
  std::optional<FrontWindow> front;
  // Waiting longer than the test can take to see it wait, however busy the machine.
  std::thread reader([&] { front = get_front_window(120s); });
  // Named only once the reader has read none and waits for a change.
  const bool waited = testing::eventually([&] { return root_watched(); }, 60s);
  name_active(window_);
  reader.join();
  EXPECT_TRUE(waited) << "the reader gave up at the first none";
  EXPECT_EQ(front, (FrontWindow{window_, "CorvelNextWindow"}));
}

TEST_F(FrontWindowBetweenTwo, ANoneThatLastsMeansNoFrontWindow) {
  EXPECT_EQ(get_front_window(), std::nullopt);
  EXPECT_EQ(get_frontmost_app_name(), std::nullopt);
}

}  // namespace
}  // namespace corvel::text_injector
