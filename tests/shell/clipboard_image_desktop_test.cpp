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

#include <unistd.h>

#include "desktop_receiver/receiver.h"
#include "desktop_receiver/selection_owner.h"
#include "language_model/chat_images.h"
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
    read_clipboard_image(budget, language_model::kMaxImageBytes, [&](Result<Json> result) {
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

// AddressSanitizer keeps freed memory resident in its quarantine (up to 256 MiB by default), so
// under it the process's resident size says nothing of what a read holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeTellsWhatIsHeld = false;
#else
constexpr bool kResidentSizeTellsWhatIsHeld = true;
#endif

// The process's resident memory.
long resident_bytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm && std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  if (statm) std::fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

// A 500 MiB image, read four times in a row, from an owner that announces its size and from one
// that does not: each read answers with the reason and stops the transfer before it holds more
// than the chat's image limit, so the memory stays within that limit of its start; a later read
// of a small image still answers.
TEST_F(ClipboardImage, AnImageAboveTheChatsLimitIsRefusedAndNeverHeldWhole) {
  constexpr std::size_t kHuge = 500u * 1024 * 1024;
  const long start = resident_bytes();
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "size announced" : "size not announced");
    corvel::testing::SelectionOwner owner("CLIPBOARD", {{"image/png", "", kHuge}}, announced);
    ASSERT_TRUE(owner.owns());
    for (int read_number = 1; read_number <= 4; ++read_number) {
      SCOPED_TRACE(read_number);
      // A budget no loaded machine runs out of: the bound, not the clock, ends these reads.
      auto answer = read(60s);
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), "The clipboard's image is larger than 20 MiB");
      if (kResidentSizeTellsWhatIsHeld) {
        EXPECT_LT(resident_bytes() - start, static_cast<long>(language_model::kMaxImageBytes));
      }
    }
  }
  corvel::testing::Receiver small("CorvelClipboardImageAfterHuge");
  ASSERT_EQ(small.ask("clip-image PNG-BYTES"), "ok");
  auto answer = read(3s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "data:image/png;base64," + base64("PNG-BYTES"));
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
