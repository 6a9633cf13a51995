// The user's clipboard against owners of the test's own that offer many and large forms, as image
// editors, office suites and browsers do: what a snapshot keeps, and that a paste into a real
// xterm leaves CLIPBOARD and PRIMARY holding the user's text again.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would clash with its declarations.
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop_receiver/bare_window.h"
#include "desktop_receiver/receiver.h"
#include "desktop_receiver/selection_owner.h"
#include "desktop_receiver/terminal.h"
#include "shell/main_thread.h"
#include "support/temp_folder.h"
#include "text_injector/clipboard.h"
#include "text_injector/text_injector.h"

namespace corvel::text_injector {
namespace {

using testing::beside_main_loop;
using testing::many_forms;
using testing::OfferedForm;
using testing::Receiver;
using testing::SelectionOwner;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

class ClipboardSnapshotDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the desktop tests need DISPLAY";
    shell::main_thread::mark_current();
  }
};

struct ManyForms {
  const char* name;
  std::size_t count, size;
};
constexpr ManyForms kManyForms[] = {{"300 forms of 4 MiB", 300, 4 * kMiB}, {"200 forms of 64 KiB", 200, 64 * 1024}};

const testing::TerminalKind& xterm() {
  static const auto kinds = testing::debian_terminals();
  for (const auto& kind : kinds)
    if (kind.window_class == "XTerm") return kind;
  return kinds.front();
}

// Text first, then the owner's own order; each form within its bound, all within theirs.
TEST_F(ClipboardSnapshotDesktop, ASnapshotKeepsTheTextFormAndStaysWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<OfferedForm> forms;
  };
  std::vector<OfferedForm> huge_first{{"image/png", "", 25 * kMiB}, {"text/plain;charset=utf-8", "plain words"}};
  const Case cases[] = {
      {"300 forms of 4 MiB", many_forms(300, 4 * kMiB, "the user's own text")},
      {"200 forms of 64 KiB", many_forms(200, 64 * 1024, "the user's own text")},
      {"an image above the bound named first", huge_first},
  };
  const clipboard::SnapshotBounds bounds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beside_main_loop([&] {
      SelectionOwner owner("CLIPBOARD", c.forms);
      ASSERT_TRUE(owner.owns());
      auto snapshot = clipboard::begin_snapshot(clipboard::Selection::Clipboard, bounds);
      const std::vector<clipboard::Form> kept = snapshot->settle();
      EXPECT_TRUE(snapshot->had_content());
      std::size_t total = 0;
      for (const auto& form : kept) {
        EXPECT_LE(form.bytes.size(), bounds.max_form_bytes) << form.target;
        total += form.bytes.size();
      }
      EXPECT_LE(kept.size(), bounds.max_forms);
      EXPECT_LE(total, bounds.max_bytes);
      // The text form is read first, so it is always among what is kept.
      const OfferedForm& text = *std::find_if(c.forms.begin(), c.forms.end(), [](const auto& f) { return !f.text.empty(); });
      const auto kept_text = std::find_if(kept.begin(), kept.end(), [&](const auto& f) { return f.target == text.target; });
      ASSERT_NE(kept_text, kept.end());
      EXPECT_EQ(kept_text->bytes, text.text);
    });
  }
}

TEST_F(ClipboardSnapshotDesktop, ReadingOrderPutsTheTextFormsFirstThenTheOwnersOrder) {
  EXPECT_EQ(clipboard::reading_order({"image/png", "text/html", "UTF8_STRING", "application/x-cells",
                                      "text/plain;charset=utf-8", "STRING"}),
            (std::vector<std::string>{"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "image/png",
                                      "text/html", "application/x-cells"}));
}

// The user's content in many forms on both selections, a dictation pasted into xterm with
// auto-copy off: the text arrives, and both selections hold the user's text form again.
TEST_F(ClipboardSnapshotDesktop, AfterAPasteIntoXtermBothSelectionsHoldTheUsersText) {
  const std::string dictated = "Grüße aus dem Diktat — 42";
  for (const ManyForms& many : kManyForms) {
    SCOPED_TRACE(many.name);
    beside_main_loop([&] {
      Receiver reader("CorvelSelectionReader");
      SelectionOwner clip("CLIPBOARD", many_forms(many.count, many.size, "the user's own text"));
      SelectionOwner primary("PRIMARY", many_forms(many.count, many.size, "the user's selection"));
      ASSERT_TRUE(clip.owns());
      ASSERT_TRUE(primary.owns());
      test::TempFolder folder;
      testing::Terminal terminal(xterm(), folder.path());
      terminal.focus();
      auto injected = inject_via_clipboard(dictated, remember_clipboard());
      ASSERT_TRUE(injected.ok()) << injected.error();
      EXPECT_TRUE(terminal.wait_received(dictated, 30s)) << "received: \"" << terminal.received() << "\"";
      EXPECT_EQ(reader.ask("read-clip"), "clip-text the user's own text");
      EXPECT_EQ(reader.ask("read-primary"), "clip-text the user's selection");
    });
  }
}

// A plain X window in front that never asks for a selection, as a window that ignores the paste
// keys does.
TEST_F(ClipboardSnapshotDesktop, APasteNobodyTakesFailsAndLeavesTheTextOnTheClipboard) {
  beside_main_loop([] {
    Receiver reader("CorvelSelectionReaderDeaf");
    ASSERT_EQ(reader.ask("clip-text the user's own text"), "ok");
    testing::BareWindow deaf("CorvelDeafWindow");
    ASSERT_TRUE(testing::eventually([&] {
      deaf.ask_to_activate();
      return testing::active_window() == deaf.window();
    }, 30s));
    auto injected = inject_via_clipboard("Kept for the user.");
    ASSERT_FALSE(injected.ok());
    EXPECT_EQ(injected.error(), kTextNotTaken);
    EXPECT_EQ(reader.ask("read-clip"), "clip-text Kept for the user.");
  });
}

}  // namespace
}  // namespace corvel::text_injector
