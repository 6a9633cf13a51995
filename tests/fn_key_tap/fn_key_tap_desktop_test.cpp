// The hotkey tap against a real X server: keys pressed through XTest, as a user would press them,
// and a receiving client that shows which keys still reach applications.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would clash with its declarations.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <memory>
#include <vector>

#include "desktop_receiver/receiver.h"
#include "fn_key_tap/fn_key_tap.h"

namespace corvel::fn_key_tap {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

// The tap of this test process, installed once with callbacks that count.
struct Probe {
  std::atomic<int> pressed{0};
  std::atomic<int> released{0};
  std::atomic<int> escapes{0};
};

Probe& probe() {
  static Probe* installed = [] {
    auto* counts = new Probe;
    auto started = start_fn_key_tap(
        [counts](bool down) { (down ? counts->pressed : counts->released)++; },
        [counts] { counts->escapes++; });
    EXPECT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(eventually([] {
      auto state = fn_tap_state();
      return state && state->tap.load() != nullptr;
    })) << "the tap did not start";
    return counts;
  }();
  return *installed;
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// One step a user makes: a key (by keysym) or a pointer button going down or up.
struct Step {
  KeySym key;  // 0 for the button
  bool down;
};

class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {}
  Display* display() { return display_.get(); }

  void play(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      if (step.key)
        XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), step.key), step.down, CurrentTime);
      else
        XTestFakeButtonEvent(display(), 1, step.down, CurrentTime);
    }
    XSync(display(), False);
  }
  void tap(KeySym key) { play({{key, true}, {key, false}}); }

  // Whether someone else holds a grab of plain Escape on the root window: ours then fails.
  bool escape_grabbed_elsewhere() {
    static bool refused;
    refused = false;
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return refused = true, 0; });
    KeyCode escape = XKeysymToKeycode(display(), XK_Escape);
    Window root = DefaultRootWindow(display());
    XGrabKey(display(), escape, 0, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display(), False);
    if (!refused) XUngrabKey(display(), escape, 0, root);
    XSync(display(), False);
    XSetErrorHandler(previous);
    return refused;
  }

 private:
  std::unique_ptr<Display, DisplayCloser> display_;
};

struct HotkeyCase {
  const char* name;
  std::vector<Step> steps;
  int presses;
};

TEST(FnKeyTapDesktop, RightControlCountsOnlyWhenUsedAlone) {
  Probe& counts = probe();
  Keyboard keyboard;
  const HotkeyCase cases[] = {
      {"Right Control alone", {{XK_Control_R, true}, {XK_Control_R, false}}, 1},
      {"Right Control+C", {{XK_Control_R, true}, {XK_c, true}, {XK_c, false}, {XK_Control_R, false}}, 0},
      {"C still held at release",
       {{XK_Control_R, true}, {XK_c, true}, {XK_Control_R, false}, {XK_c, false}}, 0},
      {"Right Control with a click", {{XK_Control_R, true}, {0, true}, {0, false}, {XK_Control_R, false}}, 0},
      {"Shift held before", {{XK_Shift_L, true}, {XK_Control_R, true}, {XK_Control_R, false}, {XK_Shift_L, false}}, 1},
      {"key repeat while held",
       {{XK_Control_R, true}, {XK_Control_R, true}, {XK_Control_R, true}, {XK_Control_R, false}}, 1},
      {"Left Control alone", {{XK_Control_L, true}, {XK_Control_L, false}}, 0},
      {"a release without a press", {{XK_Control_R, false}}, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    int before = counts.pressed;
    keyboard.play(row.steps);
    keyboard.tap(XK_Control_R);  // a known press after the case: once it is counted, so is the case
    int expected = before + row.presses + 1;
    ASSERT_TRUE(eventually([&] { return counts.pressed >= expected; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counts.pressed, expected);
    EXPECT_EQ(counts.released, counts.pressed);
  }
}

TEST(FnKeyTapDesktop, EscapeIsTakenOnlyDuringADictation) {
  Probe& counts = probe();
  Keyboard keyboard;
  testing::Receiver receiver("CorvelEscapeWitness");
  receiver.focus();

  std::size_t before = receiver.mark();
  keyboard.tap(XK_Escape);
  EXPECT_TRUE(receiver.wait_line(before, [](const auto& line) { return line == "key Escape"; }))
      << "Escape without a dictation must reach the application";
  EXPECT_EQ(counts.escapes, 0);

  set_dictation_active();
  ASSERT_TRUE(eventually([&] { return keyboard.escape_grabbed_elsewhere(); }));
  std::size_t during = receiver.mark();
  keyboard.tap(XK_Escape);
  keyboard.tap(XK_a);
  ASSERT_TRUE(receiver.wait_line(during, [](const auto& line) { return line == "key a"; }));
  EXPECT_FALSE(receiver.saw(during, "key Escape")) << "Escape during a dictation reached the application";
  EXPECT_TRUE(eventually([&] { return counts.escapes == 1; }));
  EXPECT_FALSE(fn_tap_state()->dictation_active());

  // The first Escape ended the dictation, so the next one passes through again.
  ASSERT_TRUE(eventually([&] { return !keyboard.escape_grabbed_elsewhere(); }));
  std::size_t after = receiver.mark();
  keyboard.tap(XK_Escape);
  EXPECT_TRUE(receiver.wait_line(after, [](const auto& line) { return line == "key Escape"; }));
  EXPECT_EQ(counts.escapes, 1);
}

TEST(FnKeyTapDesktop, ClearingTheDictationReleasesEscape) {
  probe();
  Keyboard keyboard;
  set_dictation_active();
  ASSERT_TRUE(eventually([&] { return keyboard.escape_grabbed_elsewhere(); }));
  clear_dictation_active();
  EXPECT_TRUE(eventually([&] { return !keyboard.escape_grabbed_elsewhere(); }));
}

TEST(FnKeyTapDesktop, SecondInstallationIsRefused) {
  probe();
  auto again = start_fn_key_tap([](bool) {}, [] {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Fn key tap already installed");
}

}  // namespace
}  // namespace corvel::fn_key_tap
