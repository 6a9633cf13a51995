// The overlay window on the test desktop (Xvfb with a window manager) through the real GTK
// shell: what the window manager is told, where the window lands, and where it goes when the
// countdown enlarges it. A screenshot of the desktop with the overlay is kept as an artefact.
#include <gtk/gtk.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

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

}  // namespace
}  // namespace corvel::dictation
