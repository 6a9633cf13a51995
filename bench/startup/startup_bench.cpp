// Start-up to the main page on the screen: the application against a bare web-view window that
// loads the same pages, launched in interleaved pairs with a fresh home and fresh user folders
// each time. Each figure runs from just before the launch to the first frame of the main page's
// content on the X server, as a second connection to it sees the launched window through damage.
// Printed: each side's median, and the spread of the pairs' ratios, application / bare window.
// Then each launch is left idle for a while and its processes' memory (resident and proportional
// sets, summed over the launch's process group: the web view's helpers with it) is read, as the
// spread of the pairs' ratios too.
// Usage: startup_bench [runs]   (under a display, a session bus and the audio server)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <thread>
#include <vector>

#include "ratio.h"
#include "startup/launch_probe.h"
#include "support/temp_folder.h"
#include "x_damage.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvel::bench::DamageWatch;

constexpr auto kLaunchLimit = 60s;
constexpr double kGoal = 1.5;
// Past the start's own work (the overlay made and painted unseen): what an idle launch holds.
constexpr auto kIdleAfter = 8s;
constexpr double kMemoryGoal = 1.3;
// Both name their main window so; the application's other windows (the overlay) are not it.
constexpr const char* kMainTitle = "Corvelion";

struct Memory {
  double rss_kib = 0;
  double pss_kib = 0;
  int processes = 0;
};

struct Subject {
  const char* name;
  const char* binary;
  std::vector<double> ms;
  std::vector<Memory> idle;
};

// A "Name:   value kB" line's value of /proc/PID/smaps_rollup.
double rollup_kib(const std::string& rollup, const std::string& name) {
  const auto at = rollup.find("\n" + name + ":");
  return at == std::string::npos ? 0 : std::atof(rollup.c_str() + at + name.size() + 2);
}

// What the processes of a process group hold, summed.
Memory memory_of_group(pid_t group) {
  Memory sum;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    char state = 0;
    long parent = 0, process_group = 0;
    if (std::sscanf(line.c_str() + line.rfind(')') + 1, " %c %ld %ld", &state, &parent, &process_group) != 3 ||
        process_group != group) {
      continue;
    }
    std::ifstream in(entry.path() / "smaps_rollup");
    const std::string rollup = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
    sum.rss_kib += rollup_kib(rollup, "Rss");
    sum.pss_kib += rollup_kib(rollup, "Pss");
    ++sum.processes;
  }
  return sum;
}

std::vector<std::string> fresh_environment(const fs::path& root) {
  const std::vector<std::pair<std::string, fs::path>> folders{
      {"HOME", root / "home"},          {"XDG_DATA_HOME", root / "data"}, {"XDG_CONFIG_HOME", root / "config"},
      {"XDG_STATE_HOME", root / "state"}, {"XDG_CACHE_HOME", root / "cache"}, {"TMPDIR", root / "tmp"},
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (std::none_of(folders.begin(), folders.end(), [&](const auto& folder) { return folder.first == name; })) {
      env.push_back(text);
    }
  }
  for (const auto& [name, folder] : folders) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    env.push_back(name + "=" + folder.string());
  }
  return env;
}

// Ends what the launch left behind in its process group (the web view's helper processes).
void end_group(pid_t group) {
  for (int i = 0; i < 200 && ::kill(-group, 0) == 0; ++i) {
    ::kill(-group, i == 0 ? SIGTERM : SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
}

std::string tail(const fs::path& file, std::size_t lines) {
  std::ifstream in(file);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    kept.push_back(line);
    if (kept.size() > lines) kept.erase(kept.begin());
  }
  std::string text;
  for (const std::string& line : kept) text += "    " + line + "\n";
  return text;
}

// A window's property of `count` CARDINALs; none when it is not set so.
std::optional<std::vector<long>> cardinals(Display* display, Window window, const char* name, long count) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<long>> found;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, count, False, XA_CARDINAL, &type,
                         &format, &items, &left, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && items == static_cast<unsigned long>(count)) {
    const long* item = reinterpret_cast<const long*>(data);  // Xlib's form of 32-bit items
    found.emplace(item, item + count);
  }
  if (data) XFree(data);
  return found;
}

bool titled(Display* display, Window window, const char* title) {
  char* name = nullptr;
  const bool same = XFetchName(display, window, &name) && name && std::string(name) == title;
  if (name) XFree(name);
  return same;
}

// The launched process's main window on the X server, told apart from the window manager's
// frames and from the process's other windows.
class MainWindow {
 public:
  MainWindow(Display* display, pid_t process) : display_(display), process_(process) {}

  bool is(Window window) {
    if (found_ != None) return window == found_;
    if (others_.count(window)) return false;
    // The process id is set as the window is made, the title before it is first shown; only a
    // foreign window is set aside for good.
    const auto pid = cardinals(display_, window, "_NET_WM_PID", 1);
    if (!pid || pid->front() != process_) {
      others_.insert(window);
      return false;
    }
    if (!titled(display_, window, kMainTitle)) return false;
    found_ = window;
    return true;
  }

  bool viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
  }

  // Whether the main page is on the screen (the rule is told where it is defined).
  bool shows_content() const;

  Window found() const { return found_; }

 private:
  Display* display_;
  pid_t process_;
  Window found_ = None;
  std::set<Window> others_;
};

// The main page's area in its window, as the launch probe tells it.
std::optional<XRectangle> page_area(Display* display, Window window) {
  const auto area = cardinals(display, window, corvel::bench::kPageAreaProperty, 4);
  if (!area) return std::nullopt;
  return XRectangle{static_cast<short>((*area)[0]), static_cast<short>((*area)[1]),
                    static_cast<unsigned short>((*area)[2]), static_cast<unsigned short>((*area)[3])};
}

// Before the page, the window's area for it shows only flat fills: the window's background, the
// view's own blank white, partly one and partly the other while a fill is under way. The page's
// first frame draws its text, whose smoothed edges take many shades. So the page is on the screen
// once its area, and only its area (not the menu bar above it), holds that many colours.
bool MainWindow::shows_content() const {
  constexpr std::size_t kPageColours = 16;
  const std::optional<XRectangle> area = found_ == None ? std::nullopt : page_area(display_, found_);
  if (!area) return false;
  const auto pixels = corvel::bench::read_pixels(display_, found_, area->x, area->y, area->width, area->height);
  if (!pixels) return false;
  std::unordered_set<std::uint32_t> colours;
  for (const std::uint32_t pixel : pixels->rgb) {
    if (colours.insert(pixel).second && colours.size() >= kPageColours) return true;
  }
  return false;
}

// One launch: the milliseconds from just before it to the main page's first frame on the screen,
// and its memory once it has been idle a while.
std::optional<double> launch(DamageWatch& screen, Subject& subject, std::string& error) {
  corvel::test::TempFolder root;
  const fs::path output = root.path() / "output.log";
  std::vector<std::string> env = fresh_environment(root.path());
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = subject.binary;
  char* argv[] = {program.data(), nullptr};
  Display* display = screen.display();
  const Window desktop = DefaultRootWindow(display);

  screen.drain();
  const auto started = DamageWatch::Clock::now();
  const pid_t child = ::fork();
  if (child < 0) {
    error = "fork failed";
    return std::nullopt;
  }
  if (child == 0) {
    ::setpgid(0, 0);
    // The application logs to standard output; kept aside, shown when the launch fails.
    if (std::FILE* log = std::fopen(output.c_str(), "w")) {
      ::dup2(::fileno(log), STDOUT_FILENO);
      ::dup2(::fileno(log), STDERR_FILENO);
    }
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::setpgid(child, child);

  MainWindow main(display, child);
  int status = 0;
  bool ended = false;
  const auto drawn = screen.wait_for(
      kLaunchLimit,
      [&](const XEvent& event) {
        if (event.type == CreateNotify && event.xcreatewindow.parent == desktop) {
          const Window window = event.xcreatewindow.window;
          screen.watch(window);
          // Damage before the watch began is not reported: a window already shown by then is
          // looked at now.
          return main.viewable(window) && main.is(window);
        }
        const XDamageNotifyEvent* damage = screen.damage(event);
        return damage && main.is(damage->drawable);
      },
      [&] { return main.shows_content(); },
      [&] { return ended = ::waitpid(child, &status, WNOHANG) == child; });
  if (drawn && !ended) {
    std::this_thread::sleep_for(kIdleAfter);
    subject.idle.push_back(memory_of_group(child));
  }
  if (!ended) {
    ::kill(-child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  end_group(child);
  if (drawn) return std::chrono::duration<double, std::milli>(*drawn - started).count();
  if (ended) {
    error = "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
            " before its main page showed";
  } else if (main.found() == None) {
    error = std::string("no window titled ") + kMainTitle + " within " + std::to_string(kLaunchLimit.count()) + " s";
  } else {
    error = "no page content on the screen within " + std::to_string(kLaunchLimit.count()) + " s";
  }
  error += "\n" + tail(output, 20);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
    return 2;
  }
  DamageWatch screen;
  // New top-level windows are told as they are made, so that their damage is watched from the start.
  XSelectInput(screen.display(), DefaultRootWindow(screen.display()), SubstructureNotifyMask);
  Subject app{"application", CORVEL_STARTUP_APP, {}, {}};
  Subject bare{"bare window", CORVEL_STARTUP_BARE, {}, {}};
  const auto measured = [&](Subject& subject) {
    return [&] {
      std::string error;
      const std::optional<double> ms = launch(screen, subject, error);
      if (!ms) {
        std::fprintf(stderr, "%s: %s\n", subject.name, error.c_str());
        std::exit(1);
      }
      const Memory& idle = subject.idle.back();
      std::printf("  %-12s %7.1f ms, idle: %d processes, %6.1f MiB resident, %6.1f MiB proportional\n", subject.name,
                  *ms, idle.processes, idle.rss_kib / 1024, idle.pss_kib / 1024);
      std::fflush(stdout);
      subject.ms.push_back(*ms);
      return *ms;
    };
  };
  std::printf("launches in turn; the first of each side warms the caches and is not counted\n");
  const corvel::bench::Spread ratio = corvel::bench::interleaved_ratio(runs, measured(bare), measured(app));
  for (Subject* subject : {&app, &bare}) {
    subject->ms.erase(subject->ms.begin());
    subject->idle.erase(subject->idle.begin());
  }
  std::printf("start-up to the main page's first frame on the screen, %d pairs\n", runs);
  for (const Subject* subject : {&app, &bare}) {
    const corvel::bench::Spread ms = corvel::bench::spread_of(subject->ms);
    std::printf("  %-12s median %7.1f ms   (fastest %.1f, slowest %.1f)\n", subject->name, ms.median, ms.min,
                ms.max);
  }
  corvel::bench::print_ratio("  application / bare window, by pair", ratio, kGoal);
  std::printf("idle memory %lld s after the first frame, summed over each launch's processes\n",
              static_cast<long long>(kIdleAfter.count()));
  for (const auto& [label, field] : {std::pair{"resident (RSS)", &Memory::rss_kib},
                                     std::pair{"proportional (PSS)", &Memory::pss_kib}}) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < app.idle.size() && i < bare.idle.size(); ++i) {
      ratios.push_back(app.idle[i].*field / bare.idle[i].*field);
    }
    for (const Subject* subject : {&app, &bare}) {
      std::vector<double> mib;
      for (const Memory& memory : subject->idle) mib.push_back(memory.*field / 1024);
      const corvel::bench::Spread spread = corvel::bench::spread_of(mib);
      std::printf("  %-12s %-19s median %6.1f MiB (least %.1f, most %.1f)\n", subject->name, label, spread.median,
                  spread.min, spread.max);
    }
    const std::string line = std::string("  application / bare window, ") + label;
    corvel::bench::print_ratio(line.c_str(), corvel::bench::spread_of(ratios), kMemoryGoal);
  }
  return 0;
}
