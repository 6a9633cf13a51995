// Text injection against a real X server and window manager, with the tests' own receiving
// client: the test process plays the application (GTK on its main thread, the operations called
// from a worker as the dictation code calls them).
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would clash with its declarations.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "desktop_receiver/bare_window.h"
#include "desktop_receiver/receiver.h"
#include "desktop_receiver/terminal.h"
#include "shell/main_thread.h"
#include "support/temp_folder.h"
#include "text_injector/text_injector.h"

namespace corvel::text_injector {
namespace {

using testing::eventually;
using testing::beside_main_loop;
using testing::Receiver;
using namespace std::chrono_literals;

class TextInjectorDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the desktop tests need DISPLAY";
    shell::main_thread::mark_current();
  }

};

TEST_F(TextInjectorDesktop, FrontApplicationIsTheActiveWindowsClass) {
  beside_main_loop([] {
    Receiver receiver("CorvelReceiverFront");
    receiver.focus();
    EXPECT_EQ(get_frontmost_app_name(), "CorvelReceiverFront");
    EXPECT_EQ(get_front_window(), (FrontWindow{receiver.window(), "CorvelReceiverFront"}));
  });
}

TEST_F(TextInjectorDesktop, OwnWindowInFrontIsThisApplication) {
  beside_main_loop([] {
    std::atomic<unsigned long> own{0};
    shell::main_thread::post([&] {
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
      own = GDK_WINDOW_XID(gtk_widget_get_window(window));
    });
    ASSERT_TRUE(eventually([&] { return own != 0 && testing::settled_active_window(1s) == own; }));
    EXPECT_EQ(get_frontmost_app_name(), std::string(kOwnAppName));
  });
}

// Two terminals, two browser windows: the window that was in front comes back, not the first of
// its application.
TEST_F(TextInjectorDesktop, ActivationBringsThatVeryWindowBack) {
  beside_main_loop([] {
    Receiver older("CorvelTwin");
    Receiver newer("CorvelTwin");
    Receiver other("CorvelReceiverOther");
    newer.focus();
    const auto front = get_front_window();
    ASSERT_TRUE(front.has_value());
    other.focus();
    EXPECT_TRUE(activate_window(*front));
    EXPECT_TRUE(eventually([&] { return testing::active_window() == newer.window(); }));
    EXPECT_NE(testing::active_window(), older.window());
  });
}

TEST_F(TextInjectorDesktop, ActivationOfAGoneWindowChangesNothing) {
  beside_main_loop([] {
    Receiver receiver("CorvelReceiverStays");
    receiver.focus();
    EXPECT_FALSE(activate_window({0x7fffff01, "CorvelNoSuchApplication"}));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(testing::settled_active_window(), receiver.window());
  });
}

// A plain X window without WM_CLASS (and without a process id), as some old clients map them.
TEST_F(TextInjectorDesktop, WindowsWithoutAClassHaveNoName) {
  beside_main_loop([] {
    Receiver receiver("CorvelReceiverAfterNameless");
    const FrontWindow named{receiver.window(), "CorvelReceiverAfterNameless"};
    testing::BareWindow nameless;
    ASSERT_TRUE(activate_window(named));
    ASSERT_TRUE(eventually([&] { return testing::active_window() == receiver.window(); }));
    ASSERT_TRUE(eventually([&] {
      nameless.ask_to_activate();
      return testing::active_window() == nameless.window();
    }));
    EXPECT_EQ(get_frontmost_app_name(), std::nullopt);
    EXPECT_EQ(get_front_window(), (FrontWindow{nameless.window(), std::nullopt}));
    EXPECT_TRUE(activate_window(named));
    EXPECT_TRUE(eventually([&] { return testing::active_window() == receiver.window(); }));
  });
}

// What the clipboard holds before a paste, and what it must hold again once the paste is done.
struct RestoreCase {
  const char* name;
  std::vector<std::string> prepare;  // commands to the receiver
  bool copy_first;       // the dictated text was copied by this application first
  const char* expected;  // the receiver's reading of the clipboard afterwards
};

TEST_F(TextInjectorDesktop, PasteArrivesAndThePreviousClipboardComesBack) {
  const std::string dictated = "Grüße aus dem Diktat — 42";
  const RestoreCase cases[] = {
      {"previous text", {"clip-text before the paste"}, false, "clip-text before the paste"},
      {"auto-copy keeps the dictated text", {}, true, "clip-text Grüße aus dem Diktat — 42"},
      {"empty clipboard stays empty", {"clip-text owned", "clip-clear"}, false, "clip-empty"},
      // A picture is not text: it is offered again as it was instead of being lost.
      {"picture survives", {"clip-image PNG-BYTES-0123"}, false, "clip-image PNG-BYTES-0123"},
      // A file manager's copy also offers the path as text: the files come back, not the path.
      {"copied file survives", {"clip-files /home/user/Report.pdf"}, false,
       "clip-forms UTF8_STRING=/home/user/Report.pdf|image/png=PNG-OF-Report.pdf|"
       "text/uri-list=file:///home/user/Report.pdf|"
       "x-special/gnome-copied-files=copy\\nfile:///home/user/Report.pdf"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    beside_main_loop([&] {
      Receiver receiver("CorvelReceiverPaste");
      for (const auto& command : row.prepare) ASSERT_EQ(receiver.ask(command), "ok");
      if (row.copy_first) {
        ASSERT_TRUE(copy_to_clipboard(dictated).ok());
      }
      receiver.focus();
      auto injected = inject_via_clipboard(dictated);
      ASSERT_TRUE(injected.ok()) << injected.error();
      EXPECT_TRUE(receiver.wait_text(dictated));
      EXPECT_EQ(receiver.ask("read-clip"), row.expected);
    });
  }
}

// Terminals keep Control+V for the program they run. Each gets exactly the text through its own
// paste keys (xterm pastes PRIMARY with Shift+Insert, a VTE terminal the clipboard with
// Control+Shift+V), and the clipboard and PRIMARY hold the user's own content again afterwards.
TEST_F(TextInjectorDesktop, TerminalsReceiveExactlyTheTextAndBothSelectionsComeBack) {
  const std::string dictated = "Grüße aus dem Diktat — 42";
  for (const auto& kind : testing::debian_terminals()) {
    SCOPED_TRACE(kind.name);
    beside_main_loop([&] {
      Receiver owner("CorvelSelectionOwner");
      ASSERT_EQ(owner.ask("clip-text the user's own text"), "ok");
      ASSERT_EQ(owner.ask("primary-text the user's selection"), "ok");
      test::TempFolder folder;
      testing::Terminal terminal(kind, folder.path());
      terminal.focus();
      ASSERT_EQ(get_frontmost_app_name(), kind.window_class);
      auto injected = inject_via_clipboard(dictated);
      ASSERT_TRUE(injected.ok()) << injected.error();
      EXPECT_TRUE(terminal.wait_received(dictated)) << "received: \"" << terminal.received() << "\"";
      EXPECT_EQ(owner.ask("read-clip"), "clip-text the user's own text");
      EXPECT_EQ(owner.ask("read-primary"), "clip-text the user's selection");
    });
  }
}

TEST_F(TextInjectorDesktop, CopyPutsTheTextOnTheClipboard) {
  beside_main_loop([] {
    Receiver receiver("CorvelReceiverCopy");
    ASSERT_TRUE(copy_to_clipboard("copied, not pasted").ok());
    EXPECT_EQ(receiver.ask("read-clip"), "clip-text copied, not pasted");
  });
}

// Texts that must not touch the clipboard nor press a key.
struct UntouchedCase {
  const char* name;
  std::string text;
  const char* error;  // "" when the call succeeds
};

TEST_F(TextInjectorDesktop, EmptyOrNulTextLeavesClipboardAndApplicationAlone) {
  const UntouchedCase cases[] = {
      {"empty", "", ""},
      {"NUL inside", std::string("dic\0tated", 9),
       "Invalid text: nul byte found in provided data at position: 3"},
      {"NUL first", std::string("\0", 1),
       "Invalid text: nul byte found in provided data at position: 0"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    beside_main_loop([&] {
      Receiver receiver("CorvelReceiverUntouched");
      ASSERT_EQ(receiver.ask("clip-text kept"), "ok");
      receiver.focus();
      for (bool paste : {false, true}) {
        auto result = paste ? inject_via_clipboard(row.text) : copy_to_clipboard(row.text);
        EXPECT_EQ(result.ok() ? "" : result.error(), row.error);
        EXPECT_EQ(receiver.ask("read-clip"), "clip-text kept");
      }
      // A keystroke pressed by the calls above would have pasted "kept" before this text.
      ASSERT_TRUE(inject_via_clipboard("sentinel").ok());
      EXPECT_TRUE(receiver.wait_text("sentinel"));
    });
  }
}

// A clipboard owner that never answers: it takes the clipboard and then reads none of its
// requests, as a hung application does.
struct SilentOwner {
  SilentOwner() : display(XOpenDisplay(nullptr)) {
    Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False), window, CurrentTime);
    XSync(display, False);
  }
  ~SilentOwner() { XCloseDisplay(display); }
  Display* display;
};

TEST_F(TextInjectorDesktop, AnOwnerThatNeverAnswersDelaysThePasteOnlyByItsBudget) {
  beside_main_loop([] {
    Receiver receiver("CorvelReceiverSilentOwner");
    SilentOwner silent;
    receiver.focus();
    const auto started = std::chrono::steady_clock::now();
    auto remembered = remember_clipboard();
    auto injected = inject_via_clipboard("Pasted past a silent owner.", remembered);
    ASSERT_TRUE(injected.ok()) << injected.error();
    EXPECT_TRUE(receiver.wait_text("Pasted past a silent owner."));
    // The snapshot gives up on the owner within its budget, well before the 30 s GTK would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kTakeWait + 15s);
  });
}

}  // namespace
}  // namespace corvel::text_injector

#include "desktop_receiver/private_display.h"
#include "permissions/permissions.h"

namespace corvel::text_injector {
namespace {

TEST(DictationInput, WithoutXTestThereIsNoTrustAndTheReasonSaysWhy) {
  testing::PrivateDisplay server({"-extension", "XTEST"});
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string saved = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", server.display().c_str(), 1);
  EXPECT_FALSE(macos_accessibility_check(false));
  EXPECT_EQ(permissions::accessibility_missing_reason(),
            "The X display \"" + server.display() + "\" has no XTest extension: pasting the text needs it");
  const Json status = permissions::to_json(permissions::check_all_permissions());
  EXPECT_EQ(status["accessibility"], "denied");
  EXPECT_EQ(status["accessibilityReason"], *permissions::accessibility_missing_reason());
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(permissions::to_json(permissions::check_all_permissions())["accessibilityReason"], nullptr);
}

}  // namespace
}  // namespace corvel::text_injector
