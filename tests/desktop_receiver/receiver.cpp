/*
 * Runs a separate client program and talks to it over two pipes: commands go to its standard
 * input, and a reader thread collects the lines it prints. That thread appends to lines_ and
 * updates last_text_ under mutex_, then wakes the waiters. To catch a reply, a caller takes mark()
 * before acting and searches from that index. The free functions poll a condition or the desktop's
 * active window, and run a body beside the GLib main loop.
 */
#include "desktop_receiver/receiver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <atomic>
#include <stdexcept>

#ifndef CORVEL_RECEIVER_APP
#error "CORVEL_RECEIVER_APP must name the receiving client"
#endif

namespace corvel::testing {

Receiver::Receiver(const std::string& app_class) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl(CORVEL_RECEIVER_APP, CORVEL_RECEIVER_APP, app_class.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit leaves without running the exit handlers inherited from
    // the parent.
    _exit(127);
  }
  // The parent drops the child's ends. If it kept from_child[1] open, the reader would not see end
  // of file after the client exits.
  close(to_child[0]);
  close(from_child[1]);
  input_ = to_child[1];
  int output = from_child[0];
  reader_ = std::thread([this, output] { read_lines(output); });
  auto ready = wait_line(0, [](const std::string& line) { return line.rfind("ready ", 0) == 0; }, 10s);
  if (!ready) throw std::runtime_error("the receiving client did not map its window");
  // The prefix "ready " is six characters long, so "ready 4194305" gives window 4194305.
  window_ = std::stoul(ready->substr(6));
}

Receiver::~Receiver() {
  if (input_ >= 0) close(input_);  // the client quits when its input ends
  // Allows 50 pauses of 20 ms, one second, for the client to quit. A waitpid that returns the pid
  // also reaps the process, so the kill below no longer finds it.
  for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(20ms);
  if (kill(pid_, 0) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Joined after the client has ended, because the reader returns when the pipe reaches end of
  // file.
  if (reader_.joinable()) reader_.join();
}

void Receiver::read_lines(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    // One read may hold several lines or stop in the middle of one; the unfinished tail stays in
    // `pending` for the next read.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::lock_guard lock(mutex_);
      // "text abc" stores "abc", while "text" with nothing after it stores an empty text.
      if (line.rfind("text ", 0) == 0 || line == "text") last_text_ = line.size() > 5 ? line.substr(5) : "";
      lines_.push_back(std::move(line));
      changed_.notify_all();
    }
  }
  close(fd);
}

std::size_t Receiver::mark() {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

std::optional<std::string> Receiver::wait_line(
    std::size_t from, const std::function<bool(const std::string&)>& matches,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  // The search restarts at `from` on each wake, so a line that arrived before the wait also
  // counts. `matches` runs with mutex_ held and must not call a method that locks it.
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i)
      if (matches(lines_[i])) return found = lines_[i], true;
    return false;
  });
  return found;
}

bool Receiver::saw(std::size_t from, const std::string& line) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = from; i < lines_.size(); ++i)
    if (lines_[i] == line) return true;
  return false;
}

bool Receiver::wait_text(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return last_text_ == text; });
}

std::string Receiver::ask(const std::string& command) {
  // Taken before the write: a quick answer could otherwise arrive ahead of the mark and be missed.
  std::size_t from = mark();
  std::string line = command + "\n";
  if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    throw std::runtime_error("the receiving client does not listen");
  auto answer = wait_line(from, [](const std::string& reply) {
    return reply == "ok" || reply == "clip-empty" || reply.rfind("clip-", 0) == 0;
  });
  if (!answer) throw std::runtime_error("no answer to " + command);
  return *answer;
}

void Receiver::focus() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ask("focus");
    // The client's answer does not prove that its window became active, so the desktop is asked
    // too, and the request is made up to five times.
    if (settled_active_window(2s) == window_) return;
  }
  throw std::runtime_error("the receiving client did not come to the front");
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Answers 0 when the display cannot be opened or the property is missing, which callers read as no
// active window.
unsigned long active_window() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  unsigned long window = 0;
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                         &type, &format, &count, &remaining, &data) == Success &&
      data && count == 1)
    window = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  XCloseDisplay(display);
  return window;
}

unsigned long settled_active_window(std::chrono::milliseconds timeout) {
  constexpr int kReads = 5;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  unsigned long last = 0;
  for (int same = 0;;) {
    const unsigned long now = active_window();
    // Counts equal readings in a row, with 0 restarting the count. Readings A, A, B, B, B, B, B
    // count 1, 2, 1, 2, 3, 4, 5 and return B, after at least four pauses of 40 ms on the same
    // window.
    same = now != 0 && now == last ? same + 1 : 1;
    last = now;
    if (now != 0 && same >= kReads) return now;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(40ms);
  }
}

void beside_main_loop(const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    // The flag is set before the wakeup because the calling thread may be blocked in the iteration
    // below. Woken first, it could still read false and block again.
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  worker.join();
}

}  // namespace corvel::testing
