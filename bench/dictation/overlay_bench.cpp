// The dictation overlay's first frame on the X server: from the start of a dictation until the
// screen shows its page listening (a red recording mark and white text where the overlay lies),
// as a second connection to the X server sees it through damage. Each run is a fresh process with
// the real GTK shell and dictation manager: the overlay is made at start as the application makes
// it, then dictated into a few times, the first dictation against the later ones; last, the
// overlay is closed by a close request, as the window manager's close does, and dictated into once
// more some moments later.
// Usage: overlay_bench [runs]   (under a display and a session bus: bench/run_on_desktop.sh)
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dictation/dictation_manager.h"
#include "ratio.h"
#include "shell/embedded_pages.h"
#include "shell/gtk_shell.h"
#include "streaming/streaming_manager.h"
#include "x_damage.h"

namespace {

using namespace corvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLaterDictations = 4;
constexpr const char* kGoal = "150 ms";

// Nothing of the desktop but what a start needs: the overlay and its page are what is measured.
class QuietDesktop final : public dictation::Desktop {
 public:
  bool accessibility_trusted(bool) override { return true; }
  std::optional<dictation::TargetWindow> front_window() override { return std::nullopt; }
  bool activate_window(const dictation::TargetWindow&) override { return false; }
  void remember_clipboard() override {}
  Result<void> copy_to_clipboard(const std::string&) override { return success(); }
  Result<void> inject_via_clipboard(const std::string&) override { return success(); }
  void set_dictation_active(bool) override {}
};

// The overlay listening, as the screen shows it: the red dot and level bars, and white text.
bool shows_listening(Display* display, const dictation::Rectangle& place) {
  const auto pixels = bench::read_pixels(display, DefaultRootWindow(display), place.x, place.y, place.width,
                                         place.height);
  if (!pixels) return false;
  bool red = false, white = false;
  for (const std::uint32_t pixel : pixels->rgb) {
    const int r = static_cast<int>((pixel >> 16) & 0xff), g = static_cast<int>((pixel >> 8) & 0xff),
              b = static_cast<int>(pixel & 0xff);
    red = red || (r > 60 && r > 2 * g && r > 2 * b);
    white = white || (r > 200 && g > 200 && b > 200);
    if (red && white) return true;
  }
  return false;
}

// Whether damage touches `place` on the screen.
bool touches(const XDamageNotifyEvent& damage, const dictation::Rectangle& place) {
  const XRectangle& area = damage.area;
  return area.x < place.x + place.width && place.x < area.x + area.width && area.y < place.y + place.height &&
         place.y < area.y + area.height;
}

shell::ShellConfig bench_config() {
  shell::ShellConfig config;
  config.identifier = "app.quillhorn.corvelbench.overlay" + std::to_string(getpid());
  config.main_window.label = config.main_window.title = "main";
  config.main_window.page = "index.html";
  config.pages = shell::embedded_pages();
  config.grants = {shell::Grant{"core:default", {"main", dictation::kOverlayLabel}}};
  return config;
}

// The overlay's GTK window; main thread.
GtkWindow* overlay_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item && !found; item = item->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(item->data));
    if (title && *title == '\0') found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// One process: the milliseconds to the first frame of the first dictation, of the later ones, and
// of the one after a close request.
int one_run() {
  shell::GtkShell shell(bench_config());
  dictation::DictationManager manager(std::make_shared<QuietDesktop>(), dictation::ManagerTiming{0ms});
  std::atomic<int> status_reads{0};
  shell.set_command_handler([&](shell::CommandCall& call) {
    if (call.name != "get_dictation_status") return false;
    ++status_reads;
    call.reply(to_json(manager.get_status()));
    return true;
  });
  // As the application answers a close request of the overlay.
  shell.set_close_requested_handler([&](const std::string& label) {
    if (label == dictation::kOverlayLabel) manager.overlay_close_requested(shell);
    return false;
  });
  std::vector<double> figures;
  std::thread worker;
  const int status = shell.run([&](shell::Shell& app) -> Result<void> {
    worker = std::thread([&] {
      bench::DamageWatch screen;
      screen.watch(DefaultRootWindow(screen.display()));
      if (!manager.prepare_overlay(app)) return app.exit(1);
      while (status_reads == 0) std::this_thread::sleep_for(10ms);
      // The user's first key press comes some moments after the start.
      std::this_thread::sleep_for(3s);
      const dictation::Rectangle place =
          dictation::overlay_rectangle(dictation::placement_monitor(app.monitor_under_pointer()));
      dictation::DictationManager::StreamingLock none;
      for (int round = 0; round <= kLaterDictations + 1; ++round) {
        if (round == kLaterDictations + 1) {
          app.run_on_main([] { gtk_window_close(overlay_window()); });
          std::this_thread::sleep_for(3s);
        }
        screen.drain();
        const auto start = Clock::now();
        if (!manager.start(app, none)) return app.exit(1);
        const auto drawn = screen.wait_for(
            10s,
            [&](const XEvent& event) {
              const XDamageNotifyEvent* damage = screen.damage(event);
              return damage && touches(*damage, place);
            },
            [&] { return shows_listening(screen.display(), place); });
        if (!drawn) return app.exit(1);
        figures.push_back(std::chrono::duration<double, std::milli>(*drawn - start).count());
        manager.reset_and_close(app);
        std::this_thread::sleep_for(1500ms);
      }
      app.exit(0);
    });
    return success();
  });
  worker.join();
  if (status != 0 || figures.empty()) return 1;
  for (const double figure : figures) std::printf("%.1f ", figure);
  std::printf("\n");
  return 0;
}

void print_spread(const char* name, const bench::Spread& spread, const char* unit) {
  std::printf("%-36s %8.1f %s (min %.1f, max %.1f)\n", name, spread.median, unit, spread.min, spread.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--one") return one_run();
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<double> first, later, after_close, ratios;
  for (int run = 0; run < runs; ++run) {
    const std::string command = "'/proc/" + std::to_string(getpid()) + "/exe' --one";
    FILE* child = popen(command.c_str(), "r");
    char line[512] = {};
    const bool read = child && std::fgets(line, sizeof line, child);
    if (!child || pclose(child) != 0 || !read) {
      std::fprintf(stderr, "run %d failed\n", run + 1);
      return 1;
    }
    std::istringstream figures(line);
    double figure = 0;
    std::vector<double> own;
    while (figures >> figure) own.push_back(figure);
    if (own.size() < 3) return 1;
    first.push_back(own.front());
    after_close.push_back(own.back());
    own = std::vector<double>(own.begin() + 1, own.end() - 1);
    later.insert(later.end(), own.begin(), own.end());
    ratios.push_back(first.back() / bench::spread_of(own).median);
    std::printf("run %d: first %.1f ms, later median %.1f ms, after a close request %.1f ms\n", run + 1, first.back(),
                bench::spread_of(own).median, after_close.back());
  }
  std::printf("start of a dictation -> its overlay listening on screen (%d runs, goal at most %s)\n", runs, kGoal);
  print_spread("first dictation", bench::spread_of(first), "ms");
  print_spread("later dictations", bench::spread_of(later), "ms");
  print_spread("after a close request", bench::spread_of(after_close), "ms");
  print_spread("first / later of the same process", bench::spread_of(ratios), "x");
  return 0;
}
