// The hotkey tap against a real X server: keys pressed through XTest, as a user would press them,
// and a receiving client that shows which keys still reach applications.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would clash with its declarations.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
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

 private:
  std::unique_ptr<Display, DisplayCloser> display_;
};

// Waits until the tap has handled every event sent so far: the tap follows a change of the
// dictation flag before it handles the next event, so after this the flag's grab is in place.
void settle(Keyboard& keyboard) {
  Probe& counts = probe();
  int before = counts.pressed;
  keyboard.tap(XK_Control_R);
  ASSERT_TRUE(eventually([&] { return counts.pressed > before; }));
}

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

// A receiving client in front, and what reaches it of the keys the test presses.
class EscapeKey : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_.focus();
    escapes_before_ = counts_.escapes;
  }

  // Plays the steps, then a marker key; whether an Escape reached the receiver before the marker.
  bool escape_reaches_application(const std::vector<Step>& steps) {
    std::size_t from = receiver_.mark();
    keyboard_.play(steps);
    keyboard_.tap(XK_a);
    EXPECT_TRUE(receiver_.wait_line(from, [](const auto& line) { return line == "key a"; }));
    return receiver_.saw(from, "key Escape");
  }
  int escapes_reported() const { return counts_.escapes - escapes_before_; }

  Probe& counts_ = probe();
  Keyboard keyboard_;
  testing::Receiver receiver_{"CorvelEscapeWitness"};
  int escapes_before_ = 0;
};

const std::vector<Step> kEscape = {{XK_Escape, true}, {XK_Escape, false}};

TEST_F(EscapeKey, PassesThroughWithoutADictation) {
  EXPECT_TRUE(escape_reaches_application(kEscape));
  EXPECT_EQ(escapes_reported(), 0);
}

TEST_F(EscapeKey, IsTakenOnceDuringADictation) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"plain", kEscape},
      {"with Shift", {{XK_Shift_L, true}, {XK_Escape, true}, {XK_Escape, false}, {XK_Shift_L, false}}},
      {"with Num Lock on",
       {{XK_Num_Lock, true}, {XK_Num_Lock, false}, {XK_Escape, true}, {XK_Escape, false},
        {XK_Num_Lock, true}, {XK_Num_Lock, false}}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    int before = escapes_reported();
    set_dictation_active();
    settle(keyboard_);
    EXPECT_FALSE(escape_reaches_application(row.steps)) << "Escape during a dictation reached the application";
    EXPECT_TRUE(eventually([&] { return escapes_reported() == before + 1; }));
    EXPECT_FALSE(fn_tap_state()->dictation_active());
    // The first Escape ended the dictation, so the next one passes through again.
    EXPECT_TRUE(escape_reaches_application(kEscape));
    EXPECT_EQ(escapes_reported(), before + 1);
  }
}

TEST_F(EscapeKey, PassesThroughOnceTheDictationIsCleared) {
  set_dictation_active();
  settle(keyboard_);
  clear_dictation_active();
  settle(keyboard_);
  EXPECT_TRUE(escape_reaches_application(kEscape));
  EXPECT_EQ(escapes_reported(), 0);
}

TEST(FnKeyTapDesktop, SecondInstallationIsRefused) {
  probe();
  auto again = start_fn_key_tap([](bool) {}, [] {});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Fn key tap already installed");
}

}  // namespace
}  // namespace corvel::fn_key_tap
