// The overlay window on the test desktop (Xvfb with a window manager) through the real GTK
// shell: what the window manager is told, where the window lands, and where it goes when the
// countdown enlarges it. A screenshot of the desktop with the overlay is kept as an artefact.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <atomic>
#include <mutex>
#include <vector>

#include "dictation/dictation_manager.h"
#include "dictation/fake_desktop.h"
#include "shell/embedded_pages.h"
#include "shell/gtk_shell.h"
#include "streaming/streaming_manager.h"

namespace corvel::dictation {
namespace {

using namespace std::chrono_literals;

struct Seen {
  bool found = false;
  bool decorated = true, resizable = true, skip_taskbar = false, accept_focus = true;
  bool above = false, active = true;
  bool mapped = false;  // the X server has mapped it
  int x = 0, y = 0, width = 0, height = 0;
};

// The overlay as GTK and the window manager see it; runs on the main thread.
Seen look_at_overlay() {
  Seen seen;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    if (!gtk_widget_get_visible(GTK_WIDGET(window)) || !title || std::string(title) != "") continue;
    if (gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) continue;
    seen.found = true;
    seen.decorated = gtk_window_get_decorated(window);
    seen.resizable = gtk_window_get_resizable(window);
    seen.skip_taskbar = gtk_window_get_skip_taskbar_hint(window);
    seen.accept_focus = gtk_window_get_focus_on_map(window);
    seen.active = gtk_window_is_active(window);
    if (GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window))) {
      seen.above = (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ABOVE) != 0;
      seen.mapped = (gdk_window_get_state(surface) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
      gdk_window_get_origin(surface, &seen.x, &seen.y);
      seen.width = gdk_window_get_width(surface);
      seen.height = gdk_window_get_height(surface);
    }
  }
  g_list_free(windows);
  return seen;
}

void screenshot(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                  gdk_window_get_height(root));
  if (!picture) return;
  std::filesystem::create_directories(file.parent_path());
  gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
}

// What the screen shows where the overlay lies.
struct Frame {
  bool drawn = false;      // something other than the desktop's black
  bool flat = true;        // one colour all over, as a window that has not painted its page
  bool recording_red = false;  // the dot and level bars beside "Listening..."
  bool white_text = false;
};

Frame look_at_screen(const Rectangle& place, const std::filesystem::path& file) {
  Frame frame;
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), place.x, place.y,
                                                  place.width, place.height);
  if (!picture) return frame;
  const guchar* pixels = gdk_pixbuf_get_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture), channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* first = pixels;
  for (int y = 0; y < place.height; ++y) {
    for (int x = 0; x < place.width; ++x) {
      const guchar* pixel = pixels + y * stride + x * channels;
      const int r = pixel[0], g = pixel[1], b = pixel[2];
      frame.drawn = frame.drawn || r || g || b;
      frame.flat = frame.flat && r == first[0] && g == first[1] && b == first[2];
      frame.recording_red = frame.recording_red || (r > 60 && r > 2 * g && r > 2 * b);
      frame.white_text = frame.white_text || (r > 200 && g > 200 && b > 200);
    }
  }
  if (frame.drawn) {
    std::filesystem::create_directories(file.parent_path());
    gdk_pixbuf_save(picture, file.c_str(), "png", nullptr, nullptr);
  }
  g_object_unref(picture);
  return frame;
}

template <class F>
auto on_main(shell::AppHandle& app, F work) -> decltype(work()) {
  std::promise<decltype(work())> done;
  app.run_on_main([&] { done.set_value(work()); });
  return done.get_future().get();
}

// Polls on the main thread until the window manager has settled the overlay.
Seen settled(shell::AppHandle& app, const std::function<bool(const Seen&)>& ready) {
  Seen seen;
  for (int i = 0; i < 200; ++i) {
    seen = on_main(app, look_at_overlay);
    if (seen.found && ready(seen)) break;
    std::this_thread::sleep_for(50ms);
  }
  return seen;
}

shell::ShellConfig overlay_config() {
  shell::ShellConfig config;
  config.product_name = "Corvelion Test";
  config.identifier = "app.quillhorn.corveltest.overlay" + std::to_string(getpid());
  config.main_window.label = "main";
  config.main_window.page = "index.html";
  config.main_window.title = "main";
  config.main_window.width = 400;
  config.main_window.height = 300;
  config.pages = shell::embedded_pages();
  config.grants = {shell::Grant{"core:default", {"main", kOverlayLabel}}};
  return config;
}

TEST(OverlayOnTheDesktop, FloatsAboveWithoutFrameOrFocusAndStaysInsideTheWorkArea) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under tests/harness/start-services.sh";
  shell::GtkShell shell(overlay_config());
  auto desktop = std::make_shared<testing::FakeDesktop>();
  DictationManager manager(desktop, ManagerTiming{0ms});
  Seen created, enlarged;
  Result<shell::MonitorGeometry> monitor = fail("not read");
  bool closed = false;
  std::thread worker;
  const int status = shell.run([&](shell::Shell& running) -> Result<void> {
    worker = std::thread([&] {
      DictationManager::StreamingLock none;
      monitor = running.monitor_under_pointer();
      if (manager.start(running, none).ok()) {
        // Placed once the window manager has moved it off the origin.
        created = settled(running,
                          [](const Seen& s) { return s.above && s.width == 320 && s.y != 0; });
        (void)manager.stop();
        manager.enter_countdown(running, "Please write this down.", false, false);
        enlarged = settled(running, [](const Seen& s) { return s.height == 280 && s.y != 0; });
        std::this_thread::sleep_for(500ms);  // the page paints its text
        on_main(running, [] {
          screenshot(std::filesystem::path(CORVEL_TEST_BIN_DIR) / ".." / "artefacts" /
                     "dictation-overlay.png");
          return 0;
        });
        manager.reset_and_close(running);
        const Result<bool> visible = running.is_window_visible(kOverlayLabel);
        closed = visible.ok() && !*visible;
      }
      running.exit(0);
    });
    return success();
  });
  worker.join();
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  ASSERT_TRUE(created.found);
  EXPECT_FALSE(created.decorated);
  EXPECT_FALSE(created.resizable);
  EXPECT_TRUE(created.skip_taskbar);
  EXPECT_FALSE(created.accept_focus);
  EXPECT_TRUE(created.above) << "keep-above, as the window manager confirms it";
  EXPECT_FALSE(created.active) << "the focus stays with the application in front";
  EXPECT_EQ(created.width, 320);
  EXPECT_EQ(created.height, 88);
  const Rectangle expected = overlay_rectangle(*monitor);
  EXPECT_EQ(created.x, expected.x);
  EXPECT_EQ(created.y, expected.y);
  EXPECT_EQ(enlarged.width, 340);
  EXPECT_EQ(enlarged.height, 280);
  EXPECT_EQ(enlarged.x, expected.x);
  EXPECT_LE(enlarged.y + enlarged.height, monitor->work_y + monitor->work_height);
  EXPECT_GE(enlarged.y, monitor->work_y);
  EXPECT_TRUE(closed);
}

// The overlay page in its own window of the real shell, with the three commands it calls served
// by the manager as the application serves them, and the paste recorded by the test's desktop.
class OverlayPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run under tests/harness/start-services.sh";
  }
  void TearDown() override {
    for (auto& thread : commands_) thread.join();
  }

  // Runs `body` on a worker while the shell serves; the loop ends with the body.
  void run(const std::function<void(shell::Shell&)>& body) {
    shell_.set_command_handler([this](shell::CommandCall& call) { return serve(call); });
    std::thread worker;
    const int status = shell_.run([&](shell::Shell& running) -> Result<void> {
      worker = std::thread([&] {
        body(running);
        running.exit(0);
      });
      return success();
    });
    worker.join();
    EXPECT_EQ(status, 0);
  }

  bool serve(shell::CommandCall& call) {
    if (call.name == "get_dictation_status") {
      ++status_reads_;
      call.reply(to_json(manager_.get_status()));
      return true;
    }
    std::function<Result<void>()> work;
    if (call.name == "dictation_auto_inject") work = [this] { return manager_.auto_inject(shell_); };
    if (call.name == "cancel_dictation") {
      work = [this] {
        ++cancels_;
        manager_.cancel(shell_);
        return success();
      };
    }
    if (!work) return false;
    // As the application does: off the main thread, which the manager's window work needs.
    std::lock_guard lock(mutex_);
    commands_.emplace_back([work, reply = call.reply] {
      auto done = work();
      reply(done ? Result<Json>(Json(nullptr)) : Result<Json>(fail(done.error())));
    });
    return true;
  }

  // Start, stop and the countdown with `text`, as the flow drives them.
  void dictate_into_countdown(shell::AppHandle& app, const std::string& text) {
    DictationManager::StreamingLock none;
    ASSERT_TRUE(manager_.start(app, none).ok());
    auto ticket = manager_.stop();
    ASSERT_TRUE(ticket.ok());
    manager_.enter_countdown(app, CountdownRequest{text, false, false, *ticket, true});
  }

  bool idle() { return manager_.session()->lock()->is_idle(); }

  shell::GtkShell shell_{overlay_config()};
  std::shared_ptr<testing::FakeDesktop> desktop_ = std::make_shared<testing::FakeDesktop>();
  DictationManager manager_{desktop_, ManagerTiming{0ms}};
  std::atomic<int> status_reads_{0}, cancels_{0};
  std::mutex mutex_;
  std::vector<std::thread> commands_;  // guarded by mutex_
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A dictation of a moment: its countdown begins before the freshly made page has registered a
// single listener, so the page learns of it only by asking.
TEST_F(OverlayPage, ACountdownThatBeganBeforeThePageListenedIsCountedDownAndPasted) {
  run([&](shell::Shell& app) {
    dictate_into_countdown(app, "Short one.");
    EXPECT_TRUE(eventually([&] { return !desktop_->pasted().empty(); }))
        << "the page never confirmed the countdown";
    EXPECT_EQ(desktop_->pasted(), std::vector<std::string>{"Short one."});
    EXPECT_TRUE(eventually([&] { return idle(); }));
  });
}

bool overlay_has_focus(shell::AppHandle& app) {
  return on_main(app, [] { return look_at_overlay().active; });
}

// The frame the user first sees of a dictation's overlay: photographed on the main thread from
// the moment the overlay is shown until something is drawn in its place. It must be the page
// listening, not a bare window or the last dictation's text.
void expect_listening_at_first_sight(shell::AppHandle& app, const std::string& artefact) {
  const Rectangle place = overlay_rectangle(placement_monitor(app.monitor_under_pointer()));
  const Frame first = on_main(app, [&] {
    const auto end = std::chrono::steady_clock::now() + 20s;
    Frame frame;
    while (!frame.drawn && std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      frame = look_at_screen(place, std::filesystem::path(CORVEL_TEST_BIN_DIR) / ".." / "artefacts" / artefact);
      if (!frame.drawn) std::this_thread::sleep_for(5ms);
    }
    return frame;
  });
  ASSERT_TRUE(first.drawn) << artefact;
  EXPECT_FALSE(first.flat) << artefact << ": the bare window";
  EXPECT_TRUE(first.recording_red) << artefact << ": not the recording mode";
  EXPECT_TRUE(first.white_text) << artefact << ": no status text";
}

// Escape in the overlay (the user clicked it, so it has the keyboard) during the countdown: the
// dictation is cancelled and nothing is pasted. Both dictations' overlays show "Listening..." from
// their first frame: the first one's page had never been drawn, the next one's held the last text.
TEST_F(OverlayPage, EscapeInTheOverlayCancelsTheCountdownAndTheNextOneStartsListening) {
  run([&](shell::Shell& app) {
    ASSERT_TRUE(manager_.prepare_overlay(app).ok());
    ASSERT_TRUE(eventually([&] { return status_reads_ > 0; })) << "the page never loaded";
    DictationManager::StreamingLock none;
    ASSERT_TRUE(manager_.start(app, none).ok());
    expect_listening_at_first_sight(app, "dictation-overlay-first-frame.png");
    auto ticket = manager_.stop();
    ASSERT_TRUE(ticket.ok());
    manager_.enter_countdown(app, CountdownRequest{"Not this.", false, false, *ticket, true});
    std::this_thread::sleep_for(300ms);  // the page has the result
    ASSERT_TRUE(app.focus_window(kOverlayLabel).ok());
    ASSERT_TRUE(eventually([&] { return overlay_has_focus(app); }, 5s));
    ASSERT_EQ(std::system("xdotool key Escape"), 0);
    EXPECT_TRUE(eventually([&] { return cancels_ > 0 && idle(); }, 5s));
    std::this_thread::sleep_for(4s);  // past the end of the countdown
    EXPECT_TRUE(desktop_->pasted().empty());

    ASSERT_TRUE(manager_.start(app, none).ok());
    expect_listening_at_first_sight(app, "dictation-overlay-next-first-frame.png");
    const Rectangle place = overlay_rectangle(placement_monitor(app.monitor_under_pointer()));
    const Seen later = settled(app, [](const Seen& s) { return s.height == 88 && s.y != 0; });
    EXPECT_EQ(later.width, 320) << "the next dictation's overlay is small again";
    EXPECT_EQ(later.height, 88);
    EXPECT_EQ(later.x, place.x) << "and back in its place";
    EXPECT_EQ(later.y, place.y);
    manager_.cancel(app);
  });
}

}  // namespace
}  // namespace corvel::dictation
