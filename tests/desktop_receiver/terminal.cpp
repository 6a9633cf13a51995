/*
 * Runs a terminal emulator as a child process and captures in a file the bytes it passes to the
 * program inside it. The constructor writes a small reader script, forks the terminal with a
 * prepared environment, and picks out its window as one of the right class that was not there
 * before. focus() then works on that window, while received() and wait_received() look at the
 * output file. The window helpers open a short-lived X connection for each call.
 */
#include "desktop_receiver/terminal.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "desktop_receiver/receiver.h"

namespace corvel::testing {

namespace {

using namespace std::chrono_literals;

// The client windows of the window manager whose WM_CLASS class is `window_class`.
std::vector<unsigned long> clients_of_class(const std::string& window_class) {
  std::vector<unsigned long> found;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return found;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         XInternAtom(display, "_NET_CLIENT_LIST", False), 0, 4096, False, XA_WINDOW,
                         &type, &format, &count, &remaining, &data) == Success && data) {
    // Xlib hands back format 32 items as longs, even where a long has 64 bits.
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(display, windows[i], &hint)) continue;
      if (hint.res_class && window_class == hint.res_class) found.push_back(windows[i]);
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
  }
  if (data) XFree(data);
  XCloseDisplay(display);
  return found;
}

void ask_to_activate(unsigned long window) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the user's own choice
  // Sent to the root window with these two masks so that the window manager receives it. It is
  // only a request, which is why focus() checks the result and asks again.
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XCloseDisplay(display);
}

}  // namespace

// --no-remote keeps lxterminal in the spawned process instead of handing the window to an instance
// already running, so pid_ stays the process to end.
std::vector<TerminalKind> debian_terminals() {
  return {
      {"xterm", {"xterm", "-e"}, false, "XTerm"},
      {"lxterminal", {"lxterminal", "--no-remote", "-e"}, true, "Lxterminal"},
  };
}

Terminal::Terminal(const TerminalKind& kind, const std::filesystem::path& folder)
    : output_(folder / (kind.name + ".received")) {
  std::filesystem::create_directories(folder / "home");
  const std::filesystem::path script = folder / (kind.name + ".reader.sh");
  // Raw input, so that every byte reaches the file as it arrives, without echo or line editing.
  std::ofstream(script) << "stty -icanon -echo && exec cat > '" << output_.string() << "'\n";
  // Taken before the fork, so that a terminal of the same class already open is not mistaken for
  // the new one.
  const auto already = clients_of_class(kind.window_class);
  std::vector<std::string> arguments = kind.command;
  if (kind.command_as_one_argument) {
    // The terminal splits this one argument into words itself, so the path is quoted; it may hold
    // spaces but not a single quote.
    arguments.push_back("sh '" + script.string() + "'");
  } else {
    arguments.insert(arguments.end(), {"sh", script.string()});
  }
  // Everything the child needs is made before the fork: the test process has other threads, and
  // the child may only exec.
  std::vector<std::string> environment = {"LC_ALL=C.UTF-8", "HOME=" + (folder / "home").string(),
                                          "XDG_CONFIG_HOME=" + (folder / "home" / ".config").string()};
  for (char** variable = environ; *variable; ++variable) {
    const std::string_view entry(*variable);
    if (!entry.starts_with("LC_ALL=") && !entry.starts_with("HOME=") &&
        !entry.starts_with("XDG_CONFIG_HOME="))
      environment.emplace_back(entry);
  }
  // These hold pointers into the strings above, so `arguments` and `environment` must not change
  // before the exec.
  std::vector<char*> argv, envp;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execvpe(argv[0], argv.data(), envp.data());
    // Unlike exit, this does not run the exit handlers or flush the stdio buffers copied from the
    // parent.
    _exit(127);
  }
  if (pid_ < 0) throw std::runtime_error("fork failed");
  const bool running = eventually([&] {
    if (!std::filesystem::exists(output_)) return false;
    for (unsigned long window : clients_of_class(kind.window_class)) {
      if (std::find(already.begin(), already.end(), window) == already.end()) {
        window_ = window;
        return true;
      }
    }
    return false;
  }, 20s);
  if (!running) throw std::runtime_error(kind.name + " did not start its reader and map its window");
}

Terminal::~Terminal() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Polls for about 2 s (100 times 20 ms). Once the child is reaped here, the next waitpid returns
  // -1 rather than 0, so no SIGKILL is sent.
  for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
  if (waitpid(pid_, nullptr, WNOHANG) == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Terminal::focus() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    ask_to_activate(window_);
    if (settled_active_window(2s) == window_) return;
  }
  throw std::runtime_error("the terminal did not come to the front");
}

// Reads the whole file afresh on each call; a file that cannot be opened gives an empty string.
std::string Terminal::received() const {
  std::ifstream file(output_, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The match is exact, so extra bytes fail it too, but it returns at the first match and does not
// see bytes that arrive later.
bool Terminal::wait_received(const std::string& text, std::chrono::milliseconds timeout) {
  return eventually([&] { return received() == text; }, timeout);
}

}  // namespace corvel::testing
