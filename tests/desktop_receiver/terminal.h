#pragma once
// A real terminal emulator of the desktop in a child process, running a reader that writes every
// byte the terminal hands it to a file (a user's `cat > file`), so that a test sees exactly what
// a paste into the terminal delivered.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace corvel::testing {

// How to start one terminal: its command line up to the command it is to run, how it takes that
// command, and the class of its WM_CLASS.
struct TerminalKind {
  std::string name;
  std::vector<std::string> command;  // e.g. {"xterm", "-e"}
  bool command_as_one_argument;      // "-e 'sh script'" rather than "-e sh script"
  std::string window_class;
};

// xterm, and lxterminal (a VTE terminal), as Debian installs them.
std::vector<TerminalKind> debian_terminals();

class Terminal {
 public:
  // Starts the terminal in a UTF-8 locale with its own home folder under `folder`, and waits
  // until its reader runs and its window is mapped.
  Terminal(const TerminalKind& kind, const std::filesystem::path& folder);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  unsigned long window() const { return window_; }
  // Asks the window manager to activate the window and waits until it is the active one.
  void focus();
  // What the reader received so far.
  std::string received() const;
  // Waits until the reader received exactly `text` (true), or the timeout passed.
  bool wait_received(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  std::filesystem::path output_;
  unsigned long window_ = 0;
};

}  // namespace corvel::testing
