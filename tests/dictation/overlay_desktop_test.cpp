// The overlay window on the test desktop (Xvfb with a window manager) through the real GTK
// shell: what the window manager is told, where the window lands, and where it goes when the
// countdown enlarges it. A screenshot of the desktop with the overlay is kept as an artefact.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <atomic>
#include <mutex>
#include <vector>

#include "desktop_receiver/receiver.h"
#include "desktop_receiver/terminal.h"
#include "dictation/dictation_manager.h"
#include "dictation/fake_desktop.h"
#include "shell/embedded_pages.h"
#include "shell/gtk_shell.h"
#include "streaming/streaming_manager.h"
#include "support/temp_folder.h"

// Last: Xlib's macros clash with names in the headers above.
#include <gdk/gdkx.h>

namespace corvel::dictation {
namespace {

using namespace std::chrono_literals;

struct Seen {
  bool found = false;
  bool decorated = true, resizable = true, skip_taskbar = false, accept_focus = true;
  bool above = false, active = true;
  bool mapped = false;  // the X server has mapped it
  int x = 0, y = 0, width = 0, height = 0;
  unsigned long xid = 0;  // its X window
};

// The overlay's GTK window, shown or not; runs on the main thread.
GtkWindow* find_overlay() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* title = gtk_window_get_title(window);
    if (title && std::string(title) == "" && gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) found = window;
  }
  g_list_free(windows);
  return found;
}

// The overlay as GTK and the window manager see it while shown; runs on the main thread.
Seen look_at_overlay() {
  Seen seen;
  GtkWindow* window = find_overlay();
  if (window && gtk_widget_get_visible(GTK_WIDGET(window))) {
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
      seen.xid = gdk_x11_window_get_xid(surface);
      seen.width = gdk_window_get_width(surface);
      seen.height = gdk_window_get_height(surface);
    }
  }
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
// The overlay once it is ready and has stayed where it is over three reads: on a loaded machine a
// window the system has mapped can still be on its way to the place the overlay asked for.
Seen settled(shell::AppHandle& app, const std::function<bool(const Seen&)>& ready) {
  Seen seen;
  int still = 0;
  for (int i = 0; i < 200; ++i) {
    const Seen before = seen;
    seen = on_main(app, look_at_overlay);
    const bool same = before.found && seen.x == before.x && seen.y == before.y &&
                      seen.width == before.width && seen.height == before.height;
    still = seen.found && ready(seen) && same ? still + 1 : 0;
    if (still >= 2) break;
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
  config.grants = {shell::Grant{"core:default", {"main", kOverlayLabel}},
                   shell::Grant{"core:window:start-dragging", {kOverlayLabel}}};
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
  OverlayPage() : OverlayPage(nullptr) {}
  // With a desktop of its own in place of the test's.
  explicit OverlayPage(std::shared_ptr<Desktop> desktop)
      : manager_(desktop ? desktop : desktop_, desktop ? ManagerTiming{} : ManagerTiming{0ms}) {}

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
  DictationManager manager_;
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

// The overlay's page, evaluated in from the test: `script` is a function body whose value comes
// back as JSON.
Json in_overlay_page(shell::AppHandle& app, const std::string& script) {
  std::promise<Json> answer;
  app.run_on_main([&] {
    WebKitWebView* view = nullptr;
    GtkWindow* overlay = find_overlay();
    GtkWidget* box = overlay ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
    GList* children = box ? gtk_container_get_children(GTK_CONTAINER(box)) : nullptr;
    for (GList* child = children; child; child = child->next) {
      if (WEBKIT_IS_WEB_VIEW(child->data)) view = WEBKIT_WEB_VIEW(child->data);
    }
    g_list_free(children);
    if (!view) return answer.set_value(Json("no overlay view"));
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer promise) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          Json answered = error ? Json(std::string("error: ") + error->message) : Json(nullptr);
          if (value) {
            char* text = jsc_value_to_json(value, 0);
            if (text) answered = Json::parse(text);
            g_free(text);
            g_object_unref(value);
          }
          g_clear_error(&error);
          static_cast<std::promise<Json>*>(promise)->set_value(answered);
        },
        &answer);
  });
  return answer.get_future().get();
}

// Counts the window's mappings and unmappings as GTK hears of them; main thread.
void count_mappings(GtkWindow* window, int& maps, int& unmaps) {
  const auto count = +[](GtkWidget*, GdkEvent*, gpointer counter) {
    ++*static_cast<int*>(counter);
    return FALSE;
  };
  g_signal_connect(window, "map-event", G_CALLBACK(count), &maps);
  g_signal_connect(window, "unmap-event", G_CALLBACK(count), &unmaps);
}

// The overlay made at start is mapped and painted once its page has loaded, so that the first
// dictation's overlay comes as fast as the later ones; but unseen: nothing of it reaches the
// screen, it never has the keyboard, the application never counts it shown, and it ends unmapped.
TEST_F(OverlayPage, TheOverlayMadeAtStartIsPaintedUnseen) {
  run([&](shell::Shell& app) {
    struct Watch {
      int maps = 0, unmaps = 0;
      bool active = false;
    };
    Watch watch;
    ASSERT_TRUE(manager_.prepare_overlay(app).ok());
    on_main(app, [&] {
      count_mappings(find_overlay(), watch.maps, watch.unmaps);
      return 0;
    });
    const Rectangle place = overlay_rectangle(placement_monitor(app.monitor_under_pointer()));
    const auto artefact = std::filesystem::path(CORVEL_TEST_BIN_DIR) / ".." / "artefacts" / "dictation-overlay-unseen.png";
    bool seen = false, counted_shown = false;
    const bool painted = eventually([&] {
      const Result<bool> shown = app.is_window_visible(kOverlayLabel);
      counted_shown = counted_shown || !shown.ok() || *shown;
      return on_main(app, [&] {
        seen = seen || look_at_screen(place, artefact).drawn;
        watch.active = watch.active || gtk_window_is_active(find_overlay());
        return watch.maps > 0 && watch.unmaps > 0;
      });
    });
    EXPECT_TRUE(painted) << "mapped " << watch.maps << " times, unmapped " << watch.unmaps << " times";
    EXPECT_FALSE(seen) << "the screen showed it: " << artefact;
    EXPECT_FALSE(watch.active);
    EXPECT_FALSE(counted_shown);
    EXPECT_EQ(on_main(app, [] { return gtk_widget_get_mapped(GTK_WIDGET(find_overlay())); }), FALSE);
    // And shown, it is the page listening from its first frame.
    DictationManager::StreamingLock none;
    ASSERT_TRUE(manager_.start(app, none).ok());
    expect_listening_at_first_sight(app, "dictation-overlay-first-frame-after-unseen.png");
    manager_.cancel(app);
  });
}

// A close request takes the overlay's window as any other's; a new one is made at once and
// painted unseen as the one made at start is, so that the next dictation's overlay comes as
// quickly and shows the page listening from its first frame.
TEST_F(OverlayPage, AnOverlayClosedByACloseRequestIsMadeAgainAndPaintedUnseen) {
  shell_.set_close_requested_handler([this](const std::string& label) {
    if (label == kOverlayLabel) manager_.overlay_close_requested(shell_);
    return false;
  });
  struct Watch {
    bool gone = false;
    int made = 0, maps = 0, unmaps = 0;
  };
  Watch watch;
  run([&](shell::Shell& app) {
    ASSERT_TRUE(manager_.prepare_overlay(app).ok());
    ASSERT_TRUE(eventually([&] { return status_reads_ > 0; })) << "the page never loaded";
    on_main(app, [&] {
      GtkWindow* closed = find_overlay();
      g_signal_connect(closed, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer seen) {
                         static_cast<Watch*>(seen)->gone = true;
                       }), &watch);
      g_signal_connect(g_application_get_default(), "window-added", G_CALLBACK(+[](GtkApplication*, GtkWindow* made, gpointer seen) {
                         auto* watching = static_cast<Watch*>(seen);
                         ++watching->made;
                         count_mappings(made, watching->maps, watching->unmaps);
                       }), &watch);
      gtk_window_close(closed);  // as the window manager's close button does
      return 0;
    });
    const Rectangle place = overlay_rectangle(placement_monitor(app.monitor_under_pointer()));
    const auto artefact = std::filesystem::path(CORVEL_TEST_BIN_DIR) / ".." / "artefacts" / "dictation-overlay-made-again.png";
    bool seen = false, counted_shown = false;
    const bool painted = eventually([&] {
      const Result<bool> shown = app.is_window_visible(kOverlayLabel);
      counted_shown = counted_shown || (shown.ok() && *shown);
      return on_main(app, [&] {
        seen = seen || look_at_screen(place, artefact).drawn;
        return watch.gone && watch.made == 1 && watch.maps > 0 && watch.unmaps > 0;
      });
    });
    on_main(app, [&] { return g_signal_handlers_disconnect_by_data(g_application_get_default(), &watch); });
    EXPECT_TRUE(painted) << "closed " << watch.gone << ", made " << watch.made << " times, mapped " << watch.maps
                         << " times, unmapped " << watch.unmaps << " times";
    EXPECT_FALSE(seen) << "the screen showed it: " << artefact;
    EXPECT_FALSE(counted_shown);
    DictationManager::StreamingLock none;
    ASSERT_TRUE(manager_.start(app, none).ok());
    expect_listening_at_first_sight(app, "dictation-overlay-first-frame-after-close.png");
    manager_.cancel(app);
  });
}

// Escape in the overlay's page during the countdown, once the keyboard was put there (the
// window manager never puts it there): the dictation is cancelled and nothing is pasted. Both
// dictations' overlays show "Listening..." from their first frame: the first one's page had never
// been drawn, the next one's held the last text.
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
    ASSERT_TRUE(eventually([&] { return in_overlay_page(app, "return !!document.querySelector('.countdown');") == true; }))
        << "the page never showed the countdown";
    // Put there behind the window manager's back, which never gives it the keyboard.
    on_main(app, [] {
      GdkDisplay* display = gdk_display_get_default();
      XSetInputFocus(GDK_DISPLAY_XDISPLAY(display), look_at_overlay().xid, RevertToParent, CurrentTime);
      gdk_display_flush(display);
      return 0;
    });
    ASSERT_TRUE(eventually([&] { return on_main(app, look_at_overlay).active; }, 5s));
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

struct Point {
  int x = 0, y = 0;
};

void xdotool(const std::string& arguments) {
  ASSERT_EQ(std::system(("xdotool " + arguments).c_str()), 0) << arguments;
}

// Presses and moves the mouse on the overlay's page, as a user drags.
class Pointer {
 public:
  explicit Pointer(shell::AppHandle& app) : app_(app) {
    // Counted after the page's own handler, which was registered first.
    in_overlay_page(app_, "window.seenPresses = 0; addEventListener('mousedown', () => window.seenPresses++);"
                          "addEventListener('mousemove', (event) => window.seenAt = [event.screenX, event.screenY]);");
  }

  // On the screen: the middle of the first element that `selector` finds, or its right end.
  Point at(const std::string& selector, bool right_end = false) {
    const Json point = in_overlay_page(
        app_, "const box = document.querySelector('" + selector + "').getBoundingClientRect();"
              "return [Math.round(" + (right_end ? "box.right - 6" : "box.x + box.width / 2") +
              "), Math.round(box.y + box.height / 2)];");
    const Seen window = on_main(app_, look_at_overlay);
    return {window.x + point.at(0).get<int>(), window.y + point.at(1).get<int>()};
  }

  // Press at `from`, move by (dx, dy), release. When the window is to follow, the pointer creeps
  // towards the target until it does, since the window manager takes over only some moments after
  // the press; creeping the other way could push the window against a screen edge, which holds it.
  void drag(Point from, int dx, int dy, bool follows) {
    const Seen before = on_main(app_, look_at_overlay);
    // The view takes a press only once it has seen the pointer come in.
    xdotool("mousemove " + std::to_string(from.x - 1) + " " + std::to_string(from.y));
    xdotool("mousemove " + std::to_string(from.x) + " " + std::to_string(from.y));
    ASSERT_TRUE(eventually([&] { return in_overlay_page(app_, "return window.seenAt;") == Json{from.x, from.y}; }))
        << in_overlay_page(app_, "return window.seenAt;");
    xdotool("mousedown 1");
    // A button left down would swallow every later press on this display.
    const std::unique_ptr<void, void (*)(void*)> release(this, [](void*) { xdotool("mouseup 1"); });
    ++presses_;
    // The page has seen the press and asked for what it wanted before the pointer moves on.
    ASSERT_TRUE(eventually([&] { return in_overlay_page(app_, "return window.seenPresses;") == presses_; }));
    if (follows) {
      const int toward = dy < 0 ? -1 : 1;
      int step = 0;
      ASSERT_TRUE(eventually([&] {
        step += toward;
        xdotool("mousemove " + std::to_string(from.x) + " " + std::to_string(from.y + step));
        return on_main(app_, look_at_overlay).y == before.y + step;
      })) << "the window never followed the pointer";
    }
    xdotool("mousemove " + std::to_string(from.x + dx) + " " + std::to_string(from.y + dy));
    if (follows) {
      EXPECT_TRUE(eventually([&] {
        const Seen now = on_main(app_, look_at_overlay);
        return now.x == before.x + dx && now.y == before.y + dy;
      }));
    }
  }

 private:
  shell::AppHandle& app_;
  int presses_ = 0;
};

// The same page with the text pasted through this desktop's clipboard into a real window.
class OverlayPageOnTheDesktop : public OverlayPage {
 protected:
  OverlayPageOnTheDesktop() : OverlayPage(system_desktop()) {}
};

// A dictation started in a terminal ends in that very terminal, pasted with its own keys while the
// overlay floats above it.
TEST_F(OverlayPageOnTheDesktop, TheTextOfADictationStartedInATerminalArrivesThere) {
  run([&](shell::Shell& app) {
    for (const auto& kind : corvel::testing::debian_terminals()) {
      SCOPED_TRACE(kind.name);
      test::TempFolder folder;
      corvel::testing::Terminal terminal(kind, folder.path());
      terminal.focus();
      DictationManager::StreamingLock none;
      ASSERT_TRUE(manager_.start(app, none).ok());
      EXPECT_EQ(manager_.session()->lock()->target_app, kind.window_class);
      auto ticket = manager_.stop();
      ASSERT_TRUE(ticket.ok());
      manager_.enter_countdown(app, CountdownRequest{"Into the terminal, exactly.", true, false, *ticket, true});
      EXPECT_TRUE(terminal.wait_received("Into the terminal, exactly."))
          << "received: \"" << terminal.received() << "\"";
      EXPECT_TRUE(idle());
    }
  });
}

// The overlay has no title bar: a press on its background drags it by the pointer's movement, one
// on the Copy button or the text does not; the window in front keeps the keyboard throughout and
// receives the text.
TEST_F(OverlayPageOnTheDesktop, APressOnTheBackgroundMovesTheWindowAndOneOnTheButtonDoesNot) {
  run([&](shell::Shell& app) {
    corvel::testing::Receiver front("CorvelOverlayDragTarget");
    front.focus();
    ASSERT_TRUE(manager_.prepare_overlay(app).ok());
    ASSERT_TRUE(eventually([&] { return status_reads_ > 0; })) << "the page never loaded";
    const auto kept_out_of_focus = [&] {
      EXPECT_FALSE(on_main(app, look_at_overlay).active);
      EXPECT_EQ(corvel::testing::active_window(), front.window());
    };

    DictationManager::StreamingLock none;
    ASSERT_TRUE(manager_.start(app, none).ok());
    const Seen listening = settled(app, [](const Seen& s) { return s.width == 320 && s.y != 0; });
    Pointer pointer(app);
    pointer.drag(pointer.at(".hints", true), -150, -200, true);
    const Seen dragged = on_main(app, look_at_overlay);
    EXPECT_EQ(dragged.x, listening.x - 150);
    EXPECT_EQ(dragged.y, listening.y - 200);
    kept_out_of_focus();
    auto ticket = manager_.stop();
    ASSERT_TRUE(ticket.ok());
    manager_.enter_countdown(app, CountdownRequest{"Dragged along.", true, false, *ticket, true});
    EXPECT_TRUE(front.wait_text("Dragged along.")) << "the text did not reach the window in front";

    ASSERT_TRUE(manager_.start(app, none).ok());
    ticket = manager_.stop();
    ASSERT_TRUE(ticket.ok());
    manager_.enter_copy_mode(app, "Left on the clipboard.", "CorvelOverlayDragTarget", "Other", *ticket);
    const Seen copying = settled(app, [](const Seen& s) { return s.height == 280 && s.y != 0; });
    ASSERT_EQ(in_overlay_page(app, "return document.querySelector('.text')?.textContent;"),
              "Left on the clipboard.");
    pointer.drag(pointer.at("button.copy"), 120, 90, false);
    pointer.drag(pointer.at(".text"), 120, 90, false);
    // Had either press moved the window, this drag would not end where it started plus its move.
    pointer.drag(pointer.at(".hints", true), -100, -50, true);
    const Seen last = on_main(app, look_at_overlay);
    EXPECT_EQ(last.x, copying.x - 100);
    EXPECT_EQ(last.y, copying.y - 50);
    kept_out_of_focus();
    manager_.cancel(app);
  });
}

}  // namespace
}  // namespace corvel::dictation
