// The shell's read of the clipboard's image against real owners on the test desktop: the image an
// owner offers comes as a data URL of its type, a clipboard without an image answers null, and an
// owner that never answers costs its budget while the main loop goes on.
#include "shell/clipboard_image.h"

#include <gtest/gtest.h>
// After gtest: Xlib's None macro would clash with its declarations.
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "desktop_receiver/receiver.h"
#include "shell/main_thread.h"

namespace corvel::shell {
namespace {

using namespace std::chrono_literals;

std::string base64(const std::string& bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text = encoded;
  g_free(encoded);
  return text;
}

class ClipboardImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the desktop tests need DISPLAY";
    main_thread::mark_current();
  }

  // Reads as a page's call does, serving the main loop until the answer; counts the loop's turns
  // of a 10 ms timer meanwhile.
  Result<Json> read(std::chrono::milliseconds budget, int* ticks = nullptr) {
    std::optional<Result<Json>> answer;
    int turns = 0;
    const guint timer = g_timeout_add(10, [](gpointer count) -> gboolean {
      ++*static_cast<int*>(count);
      return G_SOURCE_CONTINUE;
    }, &turns);
    read_clipboard_image(budget, [&](Result<Json> result) {
      EXPECT_FALSE(answer) << "answered twice";
      answer = std::move(result);
    });
    while (!answer) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(timer);
    if (ticks) *ticks = turns;
    return std::move(*answer);
  }
};

TEST_F(ClipboardImage, TheOwnersImageComesAsADataUrlAndNoImageAsNull) {
  corvel::testing::Receiver owner("CorvelClipboardImageOwner");
  struct Case {
    std::string offer;
    Json expected;
  };
  const Case cases[] = {
      {"clip-image PNG-BYTES", "data:image/png;base64," + base64("PNG-BYTES")},
      // A file manager's copy: its thumbnail among the file list and the path as text.
      {"clip-files /tmp/photo.jpg", "data:image/png;base64," + base64("PNG-OF-photo.jpg")},
      {"clip-text only words", nullptr},
      {"clip-clear", nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(owner.ask(c.offer), "ok") << c.offer;
    auto answer = read(3s);
    ASSERT_TRUE(answer.ok()) << c.offer << ": " << answer.error();
    EXPECT_EQ(*answer, c.expected) << c.offer;
  }
}

// It takes the clipboard and then reads none of its requests, as a hung application does.
TEST_F(ClipboardImage, AnOwnerThatNeverAnswersCostsItsBudgetWhileTheMainLoopRuns) {
  Display* silent = XOpenDisplay(nullptr);
  ASSERT_NE(silent, nullptr);
  const Window window = XCreateSimpleWindow(silent, DefaultRootWindow(silent), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(silent, XInternAtom(silent, "CLIPBOARD", False), window, CurrentTime);
  XSync(silent, False);
  int ticks = 0;
  auto answer = read(500ms, &ticks);
  XCloseDisplay(silent);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "The clipboard's owner did not hand over its image in time");
  EXPECT_GT(ticks, 0) << "the main loop waited with the read";
}

}  // namespace
}  // namespace corvel::shell
