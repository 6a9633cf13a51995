/*
 * Starts a program with posix_spawnp and tracks it by process id until it is reaped. The request
 * is checked, each standard stream is opened as a pair of ends, and the descriptor and signal
 * plans are built before the process starts; afterwards the parent's ends move into the handle.
 * The id and the stored status steer everything later: once a status is stored, waits answer from
 * it and no signal is sent, while an id of -1 without a status makes them fail. Destroying a
 * handle, or moving another into it, kills and reaps a child it still holds.
 */
#include "runtime/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

namespace corvel::runtime {
namespace {

// Takes the number as a parameter because the posix_spawn family returns its error instead of
// setting errno.
std::string system_text(int error_number) {
  return std::system_category().message(error_number);
}

// The two ends of one standard stream: ours (for a pipe) and the one the child gets.
struct Stream {
  UniqueFd parent_end;
  UniqueFd child_end;
};

Result<Stream> open_stream(Stdio mode, bool child_reads) {
  // Both ends stay invalid, which plan_descriptors reads as leaving the child's descriptor as it
  // is.
  if (mode == Stdio::inherit) return Stream{};
  if (mode == Stdio::null) {
    const int fd = ::open("/dev/null", (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return fail(system_text(errno));
    return Stream{UniqueFd(), UniqueFd(fd)};
  }
  int ends[2];
  // Close-on-exec on both ends keeps a child spawned at the same time on another thread from
  // inheriting them and holding the pipe open, which would delay end of file.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(system_text(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  if (child_reads) return Stream{std::move(write_end), std::move(read_end)};
  return Stream{std::move(read_end), std::move(write_end)};
}

Result<Stream> shared_stream(int fd) {
  // The copy gets a number of 3 or above, so placing the streams on 0 to 2 cannot overwrite it.
  // The caller's own descriptor stays open and in the caller's hands.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fail(system_text(errno));
  return Stream{UniqueFd(), UniqueFd(copy)};
}

// A NUL would silently cut a C string short, handing the child something else than was asked.
Result<void> check_request(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  const auto has_nul = [](std::string_view text) { return text.find('\0') != text.npos; };
  if (has_nul(program)) return fail("The program path contains a NUL character");
  if (std::any_of(arguments.begin(), arguments.end(), has_nul)) {
    return fail("A program argument contains a NUL character");
  }
  for (const auto& [name, value] : options.environment) {
    // An entry is passed as name=value and split at the first equals sign, so a name containing
    // one would arrive as a different variable.
    if (name.empty() || name.find('=') != name.npos || has_nul(name) || has_nul(value)) {
      return fail("Invalid environment entry for a child process");
    }
  }
  return success();
}

std::vector<std::string> child_environment(const ChildOptions& options) {
  const auto replaced = [&](std::string_view name) {
    return std::any_of(options.environment.begin(), options.environment.end(),
                       [&](const auto& entry) { return entry.first == name; });
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Inherited entries that the options replace are left out, not followed by a second one: with
    // PATH in the options, the inherited PATH line is skipped and the new one is appended below.
    // An entry without an equals sign is compared whole.
    if (!replaced(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.environment) entries.push_back(name + "=" + value);
  return entries;
}

// argv/envp form: pointers into `texts`, ending with a null pointer.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

class FileActions {
 public:
  FileActions() : init_result_(posix_spawn_file_actions_init(&actions_)) {}
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    // Only a successful init leaves something to destroy; plan_descriptors passes a failed one on
    // before any action is added.
    if (init_result_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  int init_result() const { return init_result_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  const int init_result_;
};

class Attributes {
 public:
  Attributes() : init_result_(posix_spawnattr_init(&attributes_)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (init_result_ == 0) posix_spawnattr_destroy(&attributes_);
  }
  int init_result() const { return init_result_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  const int init_result_;
};

// Standard streams onto 0, 1, 2; then every other descriptor closed, so that descriptors
// opened without close-on-exec elsewhere in the process (libraries, other threads) stay ours.
int plan_descriptors(FileActions& actions, Stream (&streams)[3]) {
  int result = actions.init_result();
  for (int target = 0; target < 3 && result == 0; ++target) {
    if (streams[target].child_end.valid()) {
      // The copy made by dup2 does not carry close-on-exec, so it survives into the program while
      // the source descriptor does not.
      result = posix_spawn_file_actions_adddup2(actions.get(), streams[target].child_end.get(),
                                                target);
    }
  }
  // Must be the last action: actions run in the order added, and closing from 3 upwards any
  // earlier would take away the sources of the dup2 steps.
  if (result == 0) result = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  return result;
}

// The child starts with no blocked and no ignored signals, whatever the spawning thread had:
// both survive exec, and a child that cannot see SIGTERM or SIGPIPE misbehaves.
int plan_attributes(Attributes& attributes, bool own_process_group) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  int result = attributes.init_result();
  if (result == 0) result = posix_spawnattr_setsigmask(attributes.get(), &none);
  if (result == 0) result = posix_spawnattr_setsigdefault(attributes.get(), &all);
  // Group 0 means a new group whose id is the child's own process id.
  if (result == 0 && own_process_group) result = posix_spawnattr_setpgroup(attributes.get(), 0);
  // The mask, default signals and group set above take effect only through these flags.
  if (result == 0) result = posix_spawnattr_setflags(attributes.get(), flags);
  return result;
}

pid_t wait_retrying(pid_t pid, int* raw, int options) {
  pid_t result;
  // A signal handled by this thread can interrupt waitpid without the child having changed, so
  // EINTR just repeats the call.
  do {
    result = ::waitpid(pid, raw, options);
  } while (result < 0 && errno == EINTR);
  return result;
}

const char* const kNotHeld = "The child process is not held by this handle";

}  // namespace

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string ExitStatus::text() const {
  if (const auto exit_code = code()) return "exit status: " + std::to_string(*exit_code);
  if (const auto number = signal()) {
    // Gives the name without its SIG prefix, or null for a number it has no name for; then only
    // the number is shown.
    const char* name = sigabbrev_np(*number);
    return "signal: " + std::to_string(*number) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "wait status: " + std::to_string(raw);
}

Result<Child> Child::spawn(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  if (auto checked = check_request(program, arguments, options); !checked) {
    return std::move(checked).take_error();
  }
  auto in = open_stream(options.stdin_mode, true);
  if (!in) return std::move(in).take_error();
  // A descriptor of 0 or above wins over stdout_mode, and the handle then has no stdout pipe to
  // read.
  auto out = options.stdout_file >= 0 ? shared_stream(options.stdout_file)
                                      : open_stream(options.stdout_mode, false);
  if (!out) return std::move(out).take_error();
  auto err = open_stream(options.stderr_mode, false);
  if (!err) return std::move(err).take_error();
  Stream streams[3] = {std::move(*in), std::move(*out), std::move(*err)};

  FileActions actions;
  Attributes attributes;
  if (const int result = plan_descriptors(actions, streams); result != 0) {
    return fail(system_text(result));
  }
  if (const int result = plan_attributes(attributes, options.own_process_group); result != 0) {
    return fail(system_text(result));
  }

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = child_environment(options);
  // The pointers lead into argv_texts and env_texts, so neither vector may change or go away
  // before posix_spawnp returns.
  std::vector<char*> argv = c_strings(argv_texts);
  std::vector<char*> envp = c_strings(env_texts);

  pid_t pid = -1;
  if (const int result = posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                      argv.data(), envp.data());
      result != 0) {
    return fail(system_text(result));
  }
  // The child ends in `streams` close here: the child holds its own copies now.
  return Child(pid, std::move(streams[0].parent_end), std::move(streams[1].parent_end),
               std::move(streams[2].parent_end));
}

Child::Child(pid_t pid, UniqueFd stdin_pipe, UniqueFd stdout_pipe, UniqueFd stderr_pipe)
    : pid_(pid),
      stdin_(std::move(stdin_pipe)),
      stdout_(std::move(stdout_pipe)),
      stderr_(std::move(stderr_pipe)) {}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Has to come before pid_ is overwritten; otherwise the old child would run on with nobody
    // left to reap it.
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { kill_and_reap(); }

void Child::kill_and_reap() noexcept {
  // After reaping, the system may give the id to another process, so a stored status rules out the
  // kill below.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  if (wait_retrying(pid_, &raw, 0) == pid_) status_ = ExitStatus{raw};
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  // A child can be reaped only once; asking waitpid again would fail, so the stored status
  // answers.
  if (status_) return status_;
  if (pid_ <= 0) return fail(kNotHeld);
  int raw = 0;
  const pid_t result = wait_retrying(pid_, &raw, WNOHANG);
  if (result < 0) return fail(system_text(errno));
  // Zero from waitpid means the child still runs: a success holding an empty optional, distinct
  // from the failure above.
  if (result == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{raw};
  return status_;
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kLongestPause{20};
  const auto deadline = steady_clock::now() + timeout;
  std::chrono::milliseconds pause{1};
  // The status is checked before the clock, so a zero timeout still looks once and the end of the
  // wait is followed by a last look. Pauses double from 1 ms up to 20 ms and are cut to the time
  // left: with a timeout of 10 ms they are about 1, 2, 4 and 3 ms.
  for (;;) {
    auto status = try_wait();
    if (!status || status->has_value()) return status;
    const auto now = steady_clock::now();
    if (now >= deadline) return status;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLongestPause);
  }
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail(kNotHeld);
  int raw = 0;
  // Without WNOHANG this blocks until the child ends, however long that takes.
  if (wait_retrying(pid_, &raw, 0) < 0) return fail(system_text(errno));
  status_ = ExitStatus{raw};
  return *status_;
}

Result<void> Child::kill() { return signal(SIGKILL); }

Result<void> Child::signal(int number) {
  if (status_) return success();
  if (pid_ <= 0) return fail(kNotHeld);
  // A child that has ended but is not yet reaped still owns its id, so the signal cannot reach a
  // stranger.
  if (::kill(pid_, number) != 0) return fail(system_text(errno));
  return success();
}

// A status already stored stays readable, and pipe ends still held remain with the handle. Without
// a status, later waits and signals fail with kNotHeld.
void Child::detach() { pid_ = -1; }

}  // namespace corvel::runtime
