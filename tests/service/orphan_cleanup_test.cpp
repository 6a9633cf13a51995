// The clean-up of a server left over from an earlier run, with real processes and PID files.
#include "service/orphan_cleanup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/child.h"
#include "service/pid_file.h"
#include "standin.h"

namespace corvel::service {
namespace {

namespace fs = std::filesystem;

// Waits (bounded) until the child wrote `line` on standard output.
bool wait_for_line(runtime::Child& child, const std::string& line) {
  std::string seen;
  char buffer[256];
  while (seen.find(line + "\n") == std::string::npos) {
    pollfd ready{child.stdout_fd(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) <= 0) return false;
    const ssize_t count = ::read(child.stdout_fd(), buffer, sizeof buffer);
    if (count <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(count));
  }
  return true;
}

class OrphanCleanupTest : public testing::Test {
 protected:
  fs::path pid_file() const { return pid_folder_ / "mlx-audio.pid"; }

  // A stand-in as an earlier run of the application leaves it: running, named in the PID file.
  runtime::Child left_over_server(const Json& script, const fs::path& program = test::kStandinPath) {
    Json ready = script;
    ready["output"] = Json::array({test::output_line("stdout", "ready")});
    ready["listen_delay_ms"] = 600000;
    script_.write(ready);
    auto child = runtime::Child::spawn(program, {"serve", "-m", "/m", "--model-type", "t",
                                                            "-p", "8463", "--host", "127.0.0.1"});
    EXPECT_TRUE(child.ok());
    EXPECT_TRUE(wait_for_line(*child, "ready"));
    save_pid_record(pid_folder_, static_cast<std::uint32_t>(child->pid()), 8463);
    return std::move(*child);
  }

  test::TempFolder folder_;
  test::StandinScript script_{folder_.path() / "script.json"};
  fs::path pid_folder_ = folder_.path() / "corvel-voice";
  Timing timing_ = test::fast_timing();
};

TEST_F(OrphanCleanupTest, ALeftOverServerEndsOnSigterm) {
  runtime::Child server = left_over_server(Json::object());
  kill_orphan_process(pid_folder_, timing_);
  const auto status = server.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->signal(), SIGTERM) << "no SIGKILL was needed";
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(OrphanCleanupTest, ALeftOverServerThatIgnoresSigtermIsKilled) {
  runtime::Child server = left_over_server(Json{{"ignore_sigterm", true}});
  kill_orphan_process(pid_folder_, timing_);
  const auto status = server.wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(status.ok() && status->has_value());
  EXPECT_EQ((*status)->signal(), SIGKILL);
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(OrphanCleanupTest, AnyOtherProcessNamedInThePidFileIsLeftAlone) {
  auto unrelated = runtime::Child::spawn("sleep", {"600"});
  ASSERT_TRUE(unrelated.ok());
  auto ended = runtime::Child::spawn("true", {});
  ASSERT_TRUE(ended.ok());
  const auto dead_pid = static_cast<std::uint32_t>(ended->pid());
  ASSERT_TRUE(ended->wait().ok());

  const std::string cases[] = {
      R"({"pid":)" + std::to_string(unrelated->pid()) + R"(,"port":8443})",  // id reused
      R"({"pid":)" + std::to_string(dead_pid) + R"(,"port":8443})",          // gone
      R"({"pid":0,"port":8443})",            // kill(0) would signal our own group
      R"({"pid":4294967295,"port":8443})",   // -1 as a pid_t: every process we may signal
      R"({"pid":2147483648,"port":8443})",
      R"({"pid":-1,"port":8443})",
      R"({"pid":1.5,"port":8443})",
      "",
      "garbled",
  };
  for (const auto& text : cases) {
    test::write_file(pid_file(), text);
    kill_orphan_process(pid_folder_, timing_);
    EXPECT_FALSE(fs::exists(pid_file())) << text;
    const auto still = unrelated->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value()) << text;
  }
}

// The kernel names a process after the file it ran, not after the target of a link: a link named
// like the server passes one half of the identity check, a link to the server the other.
TEST_F(OrphanCleanupTest, AProcessWithOnlyHalfTheServersIdentityIsLeftAlone) {
  const fs::path look_alike = folder_.path() / "mlx-audio";  // runs sleep, called mlx-audio
  fs::create_symlink("/bin/sleep", look_alike);
  const fs::path renamed = folder_.path() / "renamed-server";  // runs the server, called otherwise
  fs::create_symlink(test::kStandinPath, renamed);

  auto sleeper = runtime::Child::spawn(look_alike, {"600"});
  ASSERT_TRUE(sleeper.ok());
  runtime::Child server = left_over_server(Json::object(), renamed);
  for (runtime::Child* process : {&*sleeper, &server}) {
    save_pid_record(pid_folder_, static_cast<std::uint32_t>(process->pid()), 8463);
    kill_orphan_process(pid_folder_, timing_);
    const auto still = process->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value()) << process->pid();
    EXPECT_FALSE(fs::exists(pid_file()));
  }
}

TEST_F(OrphanCleanupTest, IdsOutOfRangeAreNeverLookedAt) {
  std::vector<pid_t> asked;
  const auto record_and_refuse = [&asked](pid_t pid) {
    asked.push_back(pid);
    return false;
  };
  // 0 is our own process group as a kill() target, the others -1 and INT_MIN as a pid_t.
  for (const char* pid : {"0", "4294967295", "2147483648"}) {
    test::write_file(pid_file(), std::string(R"({"pid":)") + pid + R"(,"port":8443})");
    kill_orphan_process(pid_folder_, timing_, record_and_refuse);
    EXPECT_FALSE(fs::exists(pid_file())) << pid;
  }
  EXPECT_TRUE(asked.empty()) << asked.front();
}

TEST_F(OrphanCleanupTest, WithoutAPidFileNothingHappens) {
  kill_orphan_process(pid_folder_, timing_);
  EXPECT_FALSE(fs::exists(pid_file()));
}

// A process that ends on SIGTERM and whose id is then taken by an innocent process (the kernel
// is asked to hand the id out next) during the wait before SIGKILL.
TEST(OrphanCleanupReuse, AnIdReusedAfterSigtermIsNeverKilled) {
  if (::access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) GTEST_SKIP() << "ids cannot be steered";
  test::TempFolder folder;
  const fs::path pid_folder = folder.path() / "corvel-voice";
  Timing timing = test::fast_timing();
  timing.orphan_term_wait = std::chrono::milliseconds(1500);
  bool reused = false;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::pause();
      ::_exit(0);
    }
    save_pid_record(pid_folder, static_cast<std::uint32_t>(orphan), 8463);
    pid_t innocent = -1;
    std::thread taker([&] {
      int status = 0;
      ::waitpid(orphan, &status, 0);
      std::ofstream("/proc/sys/kernel/ns_last_pid") << orphan - 1;
      innocent = ::fork();
      if (innocent == 0) {
        ::pause();
        ::_exit(0);
      }
    });
    kill_orphan_process(pid_folder, timing, [](pid_t) { return true; });
    taker.join();
    if (innocent != orphan) {  // another process took the id first: try again
      ::kill(innocent, SIGKILL);
      ::waitpid(innocent, nullptr, 0);
      continue;
    }
    reused = true;
    int status = 0;
    EXPECT_EQ(::waitpid(innocent, &status, WNOHANG), 0) << "the process now holding the id was ended";
    ::kill(innocent, SIGKILL);
    ::waitpid(innocent, nullptr, 0);
  }
  if (!reused) GTEST_SKIP() << "the kernel did not hand out the id again";
}

}  // namespace
}  // namespace corvel::service
