/*
 * Runs real programs through Child and checks their output, their exit status and whether their
 * process still exists. Most tests start the program with spawn_ok, read an output pipe to its
 * end, and only then ask for the status. A sleep of 30 seconds plays the process that is still
 * running, and many waits carry a limit so that a child that fails to end gives a failed check.
 * The programs and the /proc paths tie the tests to Linux.
 */
#include "runtime/child.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace corvel::runtime {
namespace {

using namespace std::chrono_literals;

// Reads until end of file; a pipe still held open elsewhere shows as a missing end, not a hang.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    // The ten seconds count anew for each chunk. When they run out, the marker is added to what
    // has arrived so far, so the caller's comparison fails and its message shows how far the
    // output got.
    if (::poll(&ready, 1, 10'000) <= 0) return text + "<no end of file>";
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // Zero means that every writer has closed its end of the pipe; a read error ends the loop the
    // same way.
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

// The caller's variable becomes the owner of the process, which is killed when that variable goes
// out of scope. The default options give pipes for both output streams, and tests that read
// stdout_fd() or stderr_fd() without setting a mode rely on that.
Child spawn_ok(const std::string& program, const std::vector<std::string>& arguments,
               const ChildOptions& options = {}) {
  auto child = Child::spawn(program, arguments, options);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return std::move(child).value();
}

// Signal 0 delivers nothing and only looks the process up. A refusal such as EPERM still proves
// that it exists, so only ESRCH counts as gone. A zombie also counts as existing, which lets a
// false result prove that the child was reaped.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The bare "echo" has to be found through PATH. Its arguments would be expanded or run if a shell
// stood in between, so getting them back unchanged shows that they went straight to the program.
TEST(ChildTest, OutputArrivesThroughThePipesWithArgumentsPassedVerbatim) {
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    std::string out, err;
  } cases[] = {
      {"/bin/echo", {"hello", "world"}, "hello world\n", ""},
      {"echo", {"a b", "\"quoted\"", "$HOME", "; rm -rf /", "`id`"},
       "a b \"quoted\" $HOME ; rm -rf / `id`\n", ""},
      {"/bin/sh", {"-c", "echo to-out; echo to-err >&2"}, "to-out\n", "to-err\n"},
  };
  for (const auto& c : cases) {
    Child child = spawn_ok(c.program, c.arguments);
    // Reading one stream to its end before the other works because these outputs are tiny. A child
    // that filled the stderr pipe would block while the test still waited for stdout to end.
    EXPECT_EQ(read_to_end(child.stdout_fd()), c.out);
    EXPECT_EQ(read_to_end(child.stderr_fd()), c.err);
    auto status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code(), 0);
  }
}

// A status holds either a code or a signal, and the other one is empty: "exit 3" gives code 3 and
// no signal, while a shell that sends itself SIGTERM gives signal 15 and no code.
TEST(ChildTest, ExitStatusReportsTheCodeOrTheSignal) {
  const struct {
    std::string script;
    std::optional<int> code, signal;
    std::string text;
  } cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"exit 255", 255, std::nullopt, "exit status: 255"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
      {"kill -USR1 $$", std::nullopt, SIGUSR1, "signal: 10 (SIGUSR1)"},
  };
  for (const auto& c : cases) {
    Child child = spawn_ok("/bin/sh", {"-c", c.script});
    auto status = child.wait_for(10s);
    // There are two layers to check: the outer result fails when waiting itself failed, and the
    // inner optional is empty when the time ran out with the child still running.
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_TRUE(status->has_value()) << c.script;
    EXPECT_EQ((*status)->code(), c.code) << c.script;
    EXPECT_EQ((*status)->signal(), c.signal) << c.script;
    EXPECT_EQ((*status)->text(), c.text);
  }
}

TEST(ChildTest, RunningChildIsNotReportedEndedUntilSignalled) {
  const struct {
    int signal;
    // kill() takes no signal number, so its row names SIGKILL as the signal the status must
    // report.
    bool use_kill;
  } cases[] = {{SIGTERM, false}, {SIGKILL, true}};
  for (const auto& c : cases) {
    Child child = spawn_ok("/bin/sleep", {"30"});
    // Neither this check nor the short wait below may use up the child: the final wait_for must
    // still be able to collect its status.
    auto running = child.try_wait();
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running->has_value());
    auto still_running = child.wait_for(20ms);
    ASSERT_TRUE(still_running.ok());
    EXPECT_FALSE(still_running->has_value());

    EXPECT_TRUE(c.use_kill ? child.kill().ok() : child.signal(c.signal).ok());
    auto ended = child.wait_for(10s);
    ASSERT_TRUE(ended.ok());
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->signal(), c.signal);
  }
}

// A stop kills, waits, then asks for the status once more: the reaped child must still answer,
// and must not be signalled again, as its process id may belong to someone else by now.
TEST(ChildTest, ReapedChildAnswersTheSameStatusAgain) {
  Child child = spawn_ok("/bin/sh", {"-c", "exit 5"});
  auto first = child.wait();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->code(), 5);

  auto again = child.try_wait();
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->code(), 5);
  auto waited = child.wait_for(0ms);
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ((*waited)->code(), 5);
  // Both calls report success on a child that has already ended, so a caller can stop it without
  // checking first.
  EXPECT_TRUE(child.kill().ok());
  EXPECT_TRUE(child.signal(SIGTERM).ok());
}

TEST(ChildTest, SpawnFailureCarriesTheSystemText) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array. The mode 0644
  // set below leaves no execute bit at all, which makes exec fail even for root.
  char not_executable[] = "/tmp/corvel-runtime-test-XXXXXX";
  const int fd = ::mkstemp(not_executable);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::chmod(not_executable, 0644);

  // The explicit lengths keep the text behind the NUL: 9 bytes of /bin/echo, the NUL and 5 bytes
  // of /evil make 15. Built without a length, the string would stop at the NUL and the row would
  // start a plain /bin/echo.
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    ChildOptions options;
    std::string error;
  } cases[] = {
      {"/nonexistent/mlx-audio", {}, {}, "No such file or directory"},
      {"corvel-no-such-program", {}, {}, "No such file or directory"},
      {"", {}, {}, "No such file or directory"},
      {not_executable, {}, {}, "Permission denied"},
      {"/tmp", {}, {}, "Permission denied"},
      {std::string("/bin/echo\0/evil", 15), {}, {}, "The program path contains a NUL character"},
      {"/bin/echo", {std::string("a\0b", 3)}, {}, "A program argument contains a NUL character"},
      {"/bin/echo", {}, {{{"A=B", "c"}}}, "Invalid environment entry for a child process"},
      {"/bin/echo", {}, {{{"", "c"}}}, "Invalid environment entry for a child process"},
      {"/bin/echo", {}, {{{"A", std::string("x\0y", 3)}}},
       "Invalid environment entry for a child process"},
  };
  for (const auto& c : cases) {
    // A failed exec must come back from spawn itself with the system's text, not as a child that
    // starts and then exits with some code.
    auto child = Child::spawn(c.program, c.arguments, c.options);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error(), c.error) << c.program;
  }
  ::unlink(not_executable);
}

TEST(ChildTest, DroppingTheHandleKillsAndReapsTheChild) {
  pid_t pid = -1;
  {
    Child child = spawn_ok("/bin/sleep", {"30"});
    pid = child.pid();
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));  // gone, not even a zombie

  Child replaced = spawn_ok("/bin/sleep", {"30"});
  pid = replaced.pid();
  // Move assignment must end the old child before taking over the new one; overwriting the handle
  // alone would leave the first sleep running.
  replaced = spawn_ok("/bin/true", {});
  EXPECT_FALSE(process_exists(pid));
}

TEST(ChildTest, DetachedChildOutlivesItsHandle) {
  pid_t pid = -1;
  {
    ChildOptions options;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::null;
    options.own_process_group = true;
    Child child = spawn_ok("/bin/sleep", {"30"}, options);
    pid = child.pid();
    // From here on the handle's destructor leaves the process alone, so the test has to kill and
    // reap it by hand at the end.
    child.detach();
  }
  EXPECT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ChildTest, NoDescriptorOfOursReachesTheChild) {
  int plain_pipe[2];  // opened without close-on-exec, as a library might
  ASSERT_EQ(::pipe(plain_pipe), 0);
  ChildOptions with_stdin;
  with_stdin.stdin_mode = Stdio::pipe;
  // This process now holds the write end of the neighbour's stdin. A later child that inherited a
  // copy would keep that pipe open, and closing it here would no longer give the neighbour an end
  // of file.
  Child neighbour = spawn_ok("/bin/sleep", {"30"}, with_stdin);

  // The /proc/self link is resolved by ls, so the listing shows the descriptors of the child and
  // not those of the test.
  Child lister = spawn_ok("/bin/ls", {"/proc/self/fd"});
  // 0-2 are the standard streams, 3 is the folder ls itself is reading.
  EXPECT_EQ(read_to_end(lister.stdout_fd()), "0\n1\n2\n3\n");
  ::close(plain_pipe[0]);
  ::close(plain_pipe[1]);
}

TEST(ChildTest, ExtraEnvironmentEntriesAddToAndReplaceTheInheritedOnes) {
  ASSERT_EQ(::setenv("CORVEL_TEST_INHERITED", "kept", 1), 0);
  ASSERT_EQ(::setenv("CORVEL_TEST_REPLACED", "old", 1), 0);
  ChildOptions options;
  options.environment = {{"CORVEL_TEST_ADDED", "two words; $x \"q\"\nline"},
                         {"CORVEL_TEST_REPLACED", "new"}};
  // The values go to stdout and the count of matching entries to stderr, so each can be compared
  // exactly. Two entries of the same name would make the count 2 even if the shell showed the new
  // value.
  Child child = spawn_ok(
      "/bin/sh",
      {"-c", "printf '%s|%s|%s' \"$CORVEL_TEST_INHERITED\" \"$CORVEL_TEST_ADDED\" "
             "\"$CORVEL_TEST_REPLACED\"; env | grep -c '^CORVEL_TEST_REPLACED=' >&2"},
      options);
  EXPECT_EQ(read_to_end(child.stdout_fd()), "kept|two words; $x \"q\"\nline|new");
  EXPECT_EQ(read_to_end(child.stderr_fd()), "1\n");  // replaced, not doubled
  ::unsetenv("CORVEL_TEST_INHERITED");
  ::unsetenv("CORVEL_TEST_REPLACED");
}

TEST(ChildTest, StandardInputPipeFeedsTheChildUntilClosed) {
  ChildOptions options;
  options.stdin_mode = Stdio::pipe;
  Child child = spawn_ok("/bin/cat", {}, options);
  const std::string text = "first line\nsecond line\n";
  // The text is far smaller than a pipe's buffer, so a single write takes it whole without waiting
  // for cat to read.
  ASSERT_EQ(::write(child.stdin_fd(), text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  // Taking the descriptor out and closing it is what lets cat finish. With the write end still
  // open, read_to_end would run into its time limit.
  child.take_stdin().reset();  // end of file for cat
  EXPECT_EQ(read_to_end(child.stdout_fd()), text);
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->code(), 0);
}

TEST(ChildTest, NullStreamsGiveEndOfFileAndSwallowOutput) {
  ChildOptions options;
  options.stdin_mode = Stdio::null;
  options.stderr_mode = Stdio::null;
  // The inner cat gets an end of file at once from the null stream, so the shell moves on to the
  // first echo. A stdin that stayed open would hold it there.
  Child child = spawn_ok("/bin/sh", {"-c", "cat; echo after-eof; echo hidden >&2"}, options);
  // A stream that is not a pipe has no descriptor on this side, which shows as -1.
  EXPECT_EQ(child.stderr_fd(), -1);
  EXPECT_EQ(read_to_end(child.stdout_fd()), "after-eof\n");
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->code(), 0);
}

TEST(ChildTest, OwnProcessGroupIsOptional) {
  for (bool own : {false, true}) {
    ChildOptions options;
    options.own_process_group = own;
    Child child = spawn_ok("/bin/sleep", {"30"}, options);
    // A child in its own group leads it, so the group id equals its process id; otherwise it
    // shares the group of the test. The check follows the spawn directly, so the group must be set
    // by the time spawn returns.
    EXPECT_EQ(::getpgid(child.pid()), own ? child.pid() : ::getpgrp());
  }
}

// The mask of one "SigXxx:" line of /proc/<pid>/status; bit n-1 stands for signal n.
std::uint64_t signal_mask(const std::string& status, const std::string& field) {
  const std::size_t at = status.find(field + ":\t");
  // A missing field gives all bits set, so the checks for zero fail instead of passing on
  // unreadable text.
  if (at == std::string::npos) return ~0ull;
  // The 2 skips the colon and the tab, and 16 hex digits follow. An ignored SIGPIPE, signal 13,
  // would show as bit 12, or 0000000000001000.
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}
constexpr std::uint64_t kStandardSignals = (1ull << 31) - 1;  // signals 1 to 31

// Blocked and ignored signals survive exec: a child started from a thread that blocks SIGTERM
// would ignore the stop of a left-over server.
TEST(ChildTest, ChildStartsWithNoBlockedOrIgnoredSignals) {
  struct sigaction previous {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

  std::string status;
  // A signal mask belongs to one thread, so blocking everything in a thread of its own leaves the
  // test's main thread untouched. An ignored signal applies to the whole process and is put back
  // after the join.
  std::thread spawner([&status] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Child child = spawn_ok("/bin/cat", {"/proc/self/status"});
    status = read_to_end(child.stdout_fd());
  });
  spawner.join();
  ::sigaction(SIGPIPE, &previous, nullptr);

  // SigIgn also lists the C library's own two real-time signals; only the standard ones count.
  EXPECT_EQ(signal_mask(status, "SigBlk"), 0u) << status;
  EXPECT_EQ(signal_mask(status, "SigIgn") & kStandardSignals, 0u) << status;
}

}  // namespace
}  // namespace corvel::runtime
