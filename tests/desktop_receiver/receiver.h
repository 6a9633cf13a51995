#pragma once
// The tests' own receiving X client (receiver_app) in a child process, and the waits the desktop
// tests share.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvel::testing {

using namespace std::chrono_literals;

class Receiver {
 public:
  // Starts the client with this WM_CLASS class and waits until its window is mapped.
  explicit Receiver(const std::string& app_class);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  unsigned long window() const { return window_; }

  // Sends a command and returns its one-line answer.
  std::string ask(const std::string& command);
  // Brings the window to the front with the entry focused, and waits until it is settled as the
  // active one.
  void focus();

  // Lines reported so far; a mark is a position in them.
  std::size_t mark();
  // The first line from `from` on that satisfies `matches`, waiting up to `timeout`.
  std::optional<std::string> wait_line(std::size_t from,
                                       const std::function<bool(const std::string&)>& matches,
                                       std::chrono::milliseconds timeout = 5s);
  // Whether some line from `from` on equals `line` (no waiting).
  bool saw(std::size_t from, const std::string& line);
  // Waits until the entry holds exactly `text`.
  bool wait_text(const std::string& text, std::chrono::milliseconds timeout = 5s);

 private:
  void read_lines(int fd);

  pid_t pid_ = -1;
  int input_ = -1;
  unsigned long window_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::string last_text_;           // guarded by mutex_
};

// Polls `condition` until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

// The window the window manager names in _NET_ACTIVE_WINDOW, 0 when none.
unsigned long active_window();

// The active window once the window manager has named the same one over a few reads in a row; 0
// when none settles within `timeout`. While the focus moves, a window manager names none, or the
// window it is leaving, for a moment, which on a busy machine lasts: one read can meet it.
unsigned long settled_active_window(std::chrono::milliseconds timeout = 5s);

// Runs `body` on a worker while this (main) thread serves the GLib main loop, which the GTK
// clipboard and the shell's hand-overs to the main thread need.
void beside_main_loop(const std::function<void()>& body);

}  // namespace corvel::testing
