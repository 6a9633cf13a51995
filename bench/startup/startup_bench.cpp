// Start-up to the first painted main page: the application against a bare web-view window that
// loads the same pages, launched in turns with a fresh home and fresh user folders each time.
// Each figure is the page's first-contentful-paint (wall clock) less the moment before the launch.
// Usage: startup_bench [runs]   (under a display, a session bus and the audio server)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/json.h"
#include "support/temp_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLaunchLimit = 60s;

// The moments of one launch, in milliseconds after the moment just before it.
struct Phases {
  double main = 0;        // the process reached main
  double navigation = 0;  // the page's navigation started
  double script = 0;      // the page's DOMContentLoaded handlers were done
  double paint = 0;       // first contentful paint
};

struct Subject {
  const char* name;
  const char* binary;
  std::vector<Phases> runs;
  double worst_drift = 0;
};

double wall_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::vector<std::string> fresh_environment(const fs::path& root, const fs::path& paint_file) {
  const std::vector<std::pair<std::string, fs::path>> folders{
      {"HOME", root / "home"},          {"XDG_DATA_HOME", root / "data"}, {"XDG_CONFIG_HOME", root / "config"},
      {"XDG_STATE_HOME", root / "state"}, {"XDG_CACHE_HOME", root / "cache"}, {"TMPDIR", root / "tmp"},
  };
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    const bool replaced = name == "CORVEL_STARTUP_PAINT_FILE" ||
        std::any_of(folders.begin(), folders.end(), [&](const auto& folder) { return folder.first == name; });
    if (!replaced) env.push_back(text);
  }
  for (const auto& [name, folder] : folders) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    env.push_back(name + "=" + folder.string());
  }
  env.push_back("CORVEL_STARTUP_PAINT_FILE=" + paint_file.string());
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

// One launch; its phases, or an error.
std::optional<Phases> launch(Subject& subject, std::string& error) {
  corvel::test::TempFolder root;
  const fs::path paint_file = root.path() / "paint.json";
  const fs::path output = root.path() / "output.log";
  std::vector<std::string> env = fresh_environment(root.path(), paint_file);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = subject.binary;
  char* argv[] = {program.data(), nullptr};

  const double started = wall_clock_ms();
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

  int status = 0;
  bool ended = false;
  const auto limit = std::chrono::steady_clock::now() + kLaunchLimit;
  while (std::chrono::steady_clock::now() < limit) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!ended) {
    ::kill(-child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  end_group(child);

  std::ifstream in(paint_file);
  std::stringstream text;
  text << in.rdbuf();
  const corvel::Result<corvel::Json> reading = corvel::parse_json_strict(text.str());
  if (!ended) {
    error = "no paint within " + std::to_string(kLaunchLimit.count()) + " s";
  } else if (!reading) {
    error = "exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
            " and no reading";
  } else if (!reading->contains("paint")) {
    error = reading->value("error", std::string("no paint in the reading"));
  } else {
    subject.worst_drift = std::max(subject.worst_drift, std::abs(reading->value("drift", 0.0)));
    const auto after = [&](const char* key) { return reading->value(key, 0.0) - started; };
    return Phases{after("main"), after("navigation"), after("script"), after("paint")};
  }
  error += "\n" + tail(output, 20);
  return std::nullopt;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

bool measure(Subject& subject, bool keep) {
  std::string error;
  const std::optional<Phases> phases = launch(subject, error);
  if (!phases) {
    std::fprintf(stderr, "%s: %s\n", subject.name, error.c_str());
    return false;
  }
  if (keep) subject.runs.push_back(*phases);
  return true;
}

double median_of(const Subject& subject, double Phases::*phase) {
  std::vector<double> values;
  for (const Phases& run : subject.runs) values.push_back(run.*phase);
  return median(values);
}

void report(const Subject& subject) {
  std::vector<double> paints;
  for (const Phases& run : subject.runs) paints.push_back(run.paint);
  const auto [low, high] = std::minmax_element(paints.begin(), paints.end());
  std::printf("  %-12s median %7.1f ms   (fastest %.1f, slowest %.1f)\n", subject.name, median(paints), *low,
              *high);
  std::printf("  %-12s   medians: main %.1f, page navigation %.1f, page script done %.1f ms"
              " (page clock drift at most %.1f ms)\n",
              "", median_of(subject, &Phases::main), median_of(subject, &Phases::navigation),
              median_of(subject, &Phases::script), subject.worst_drift);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
    return 2;
  }
  Subject app{"application", CORVEL_STARTUP_APP, {}};
  Subject bare{"bare window", CORVEL_STARTUP_BARE, {}};
  // One launch of each first warms the file cache; it is not counted.
  if (!measure(app, false) || !measure(bare, false)) return 1;
  for (int run = 0; run < runs; ++run) {
    // Taking turns in both orders keeps a slow moment of the machine from favouring one side.
    Subject& first = run % 2 ? bare : app;
    Subject& second = run % 2 ? app : bare;
    if (!measure(first, true) || !measure(second, true)) return 1;
  }
  std::printf("start-up to the first painted main page, %d runs each\n", runs);
  report(app);
  report(bare);
  std::printf("  ratio        %.2fx (goal: at most 1.5x)\n",
              median_of(app, &Phases::paint) / median_of(bare, &Phases::paint));
  return 0;
}
