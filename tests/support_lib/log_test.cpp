/*
 * Tests the process-wide log sink through real files. A record goes from info, warn or error into
 * the installed sink, which buffers it and writes it to the file on flush or after a while by
 * itself; the tests then read the file back and split its lines with kLine. Records made while no
 * sink is installed wait for the next install. So a test that needs old content calls prefill
 * before install, and one that reads the file flushes first or polls until lines appear.
 */
#include "support/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/time.h"

namespace corvel::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The groups are date, time, target, level word and message. With regex_match the whole line must
// fit, so two records run together by a missing newline show up as a wrong message.
const std::regex kLine(R"(\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[([^\]]*)\]\[([A-Z]+)\] (.*))");

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::istringstream in(read_all(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Bytes of one line as the sink writes it.
std::size_t line_size(std::string_view target, std::string_view level, std::string_view message) {
  // The fixed part is 25 bytes, the added 2 are the brackets around the level and the last 1 is
  // the newline. For target "t", level "INFO" and the 19-byte message "[recorder] new line" that
  // makes 25 + 1 + 4 + 2 + 19 + 1 = 52.
  return std::string_view("[YYYY-MM-DD][HH:MM:SS][] ").size() + target.size() + level.size() + 2 +
         message.size() + 1;
}

// Gives each test its own folder and an empty process-wide sink slot, which matters because a
// second install fails while one is in place.
class LogSink : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's folders.
    folder_ = fs::temp_directory_path() / ("log_test_" + std::to_string(::getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    file_ = folder_ / "logs" / "Corvelion.log";
    // Records an earlier test of this process wrote without a sink would open this test's file.
    (void)install_log_sink({folder_ / "earlier.log", 5'000'000, false});
    uninstall_log_sink();
  }
  // The sink goes first, so that it no longer writes to a file in the folder being deleted.
  void TearDown() override {
    uninstall_log_sink();
    fs::remove_all(folder_);
  }

  // The last field keeps lines off standard output. A failed ASSERT leaves only this helper: the
  // test is marked as failed but runs on.
  void install(std::uint64_t max_bytes = 5'000'000) {
    const auto installed = install_log_sink({file_, max_bytes, false});
    ASSERT_TRUE(installed.ok()) << installed.error();
  }
  // The filler byte x lets a test find where the old content ends and the first new line begins.
  void prefill(std::size_t bytes) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << std::string(bytes, 'x');
  }

  fs::path folder_;
  fs::path file_;
};

TEST_F(LogSink, LinesCarryUtcDateAndTimeTargetAndLevelWord) {
  // Far from UTC, so local time could not pass for it.
  const char* saved_zone = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  const std::string zone = saved_zone ? saved_zone : "";
  // POSIX zones count west as positive, so XYZ-14 is 14 hours ahead of UTC: 12:00 UTC is 02:00
  // local time on the next day.
  setenv("TZ", "XYZ-14", 1);
  tzset();

  install();
  // Log lines carry whole seconds. A record made at 10:00:00.9 is stamped 10:00:00 and would seem
  // to precede an unrounded start time.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  info("corvel_voice_lib::service", "[Service] started on port {}", 8443);
  warn("corvel_voice_lib", "[Updater] {}", "slow");
  error("corvel_voice_lib::recorder::macos_audio", "Failed: {}", "no device");
  flush();
  const auto after = std::chrono::system_clock::now();
  // The zone is put back before the checks below, since a failing ASSERT there would return early
  // and leave it changed for later tests.
  if (saved_zone) {
    setenv("TZ", zone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  struct Expected {
    const char* target;
    const char* level;
    const char* message;
  };
  const Expected expected[] = {
      {"corvel_voice_lib::service", "INFO", "[Service] started on port 8443"},
      {"corvel_voice_lib", "WARN", "[Updater] slow"},
      {"corvel_voice_lib::recorder::macos_audio", "ERROR", "Failed: no device"},
  };
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[i], parts, kLine)) << lines[i];
    EXPECT_EQ(parts[3], expected[i].target);
    EXPECT_EQ(parts[4], expected[i].level);
    EXPECT_EQ(parts[5], expected[i].message);
    const auto written = support::parse_rfc3339(parts[1].str() + "T" + parts[2].str() + "Z");
    ASSERT_TRUE(written.has_value()) << lines[i];
    EXPECT_GE(*written, before) << lines[i];
    EXPECT_LE(*written, after) << lines[i];
  }
}

TEST_F(LogSink, TheLogAndItsFolderAreTheUsersAlone) {
  // With an empty umask the modes found below come from the sink's own choice and not from the
  // environment.
  const mode_t saved = ::umask(0);
  install();
  ::umask(saved);
  info("t", "hello");
  flush();
  EXPECT_EQ(fs::status(file_.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogSink, DebugRecordsAreDropped) {
  install();
  debug("corvel_voice_lib::streaming", "[vad] chunk {}", 1);
  info("corvel_voice_lib::streaming", "kept");
  flush();
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("][INFO] kept")) << lines[0];
}

// As a start-up refusing its temporary folder writes before the sink exists.
TEST_F(LogSink, RecordsBeforeTheSinkAreWrittenByItsInstallWithTheirOwnTimeAndLevel) {
  // The first 19 characters are the date and time down to the second, without fraction or zone.
  // The second may change while the record is made, so the stamps from before and after are both
  // accepted.
  const std::string before = support::now_rfc3339().substr(0, 19);
  error("corvel_voice_lib", "Refusing the folder {:?}: others can write to it", std::string("/tmp/corvel-voice"));
  const std::string after = support::now_rfc3339().substr(0, 19);
  debug("corvel_voice_lib", "dropped as ever");
  std::this_thread::sleep_for(1100ms);  // the replayed line keeps its own second
  warn("corvel_voice_lib", "Using {:?} for temporary recordings", std::string("/run/user/1000/corvel-voice"));
  install();
  info("corvel_voice_lib", "while installed");
  flush();
  const auto lines = lines_of(file_);
  // Four records precede this check besides the debug one's neighbours: two waited for the install
  // and one came after it, while the debug record is dropped even with no sink in place.
  ASSERT_EQ(lines.size(), 3u) << read_all(file_);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(lines[0], parts, kLine)) << lines[0];
  EXPECT_EQ(parts[3], "corvel_voice_lib");
  EXPECT_EQ(parts[4], "ERROR");
  EXPECT_EQ(parts[5], "Refusing the folder \"/tmp/corvel-voice\": others can write to it");
  const std::string stamp = parts[1].str() + "T" + parts[2].str();
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " not in " << before << " .. " << after;
  EXPECT_TRUE(lines[1].ends_with("[WARN] Using \"/run/user/1000/corvel-voice\" for temporary recordings")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("[INFO] while installed")) << lines[2];
}

TEST_F(LogSink, RecordsAfterTheSinkIsRemovedWaitForTheNextOne) {
  install();
  uninstall_log_sink();
  info("corvel_voice_lib", "after uninstall");
  flush();
  // The record made after the removal must not reach the old file, not even through the flush.
  EXPECT_TRUE(lines_of(file_).empty());
  file_ = folder_ / "logs" / "Second.log";
  install();
  flush();
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[INFO] after uninstall")) << lines[0];
}

// A flush that would bring the file past 5,000,000 bytes starts a new one; reaching the limit
// exactly is allowed. With a line of 52 bytes, 4,999,949 existing bytes would make 5,000,001 and
// restart the file, while 4,999,948 make 5,000,000 and are kept.
TEST_F(LogSink, FlushThatWouldPassTheLimitStartsAFreshFile) {
  const std::string message = "[recorder] new line";
  const std::size_t line = line_size("t", "INFO", message);
  // The first case leaves 10 bytes of room, so it calls for a restart only if the line is longer
  // than that.
  ASSERT_GT(line, 10u);
  struct Case {
    std::size_t existing;
    bool restarted;
  };
  const Case cases[] = {
      {4'999'990, true},
      {5'000'000 - line + 1, true},
      {5'000'000 - line, false},
      {100, false},
      {0, false},
  };
  for (const auto& c : cases) {
    prefill(c.existing);
    const fs::path previous = folder_ / "previous.log";
    fs::remove(previous);
    // A second name for the same file keeps the old bytes readable after the sink has deleted the
    // first name.
    fs::create_hard_link(file_, previous);
    install();
    info("t", "{}", message);
    flush();
    uninstall_log_sink();

    const std::string content = read_all(file_);
    const std::size_t kept = c.restarted ? 0 : c.existing;
    EXPECT_EQ(content.size(), kept + line) << c.existing;
    // The first byte that is not filler is the opening bracket of the new line, so its position
    // equals the number of old bytes kept.
    EXPECT_EQ(content.find_first_not_of('x'), kept) << c.existing;
    EXPECT_TRUE(content.ends_with("[t][INFO] " + message + "\n")) << c.existing;
    // Deleted, not cut short: the old file's bytes stay whole under another name.
    EXPECT_EQ(fs::file_size(previous), c.restarted ? c.existing : kept + line) << c.existing;
    // Only the log itself may remain in its folder, with no renamed old copy; previous.log lies
    // one level up and does not count.
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), {}), 1) << c.existing;
  }
}

// The size the sink goes by must start again with the fresh file. If it still counted the
// 4,999,990 old bytes, the second flush would start another file and "first" would be lost.
TEST_F(LogSink, FreshFileTakesTheFollowingFlushes) {
  prefill(4'999'990);
  install();
  info("t", "first");
  flush();
  info("t", "second");
  flush();
  const auto lines = lines_of(file_);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" first"));
  EXPECT_TRUE(lines[1].ends_with(" second"));
}

TEST_F(LogSink, BufferedLinesReachTheFileWithoutAnAskedFlush) {
  install();
  info("corvel_voice_lib", "flushed by the sink itself");
  // Polls for up to 10 seconds, so the test ends soon after the sink's own flush and does not
  // depend on its exact interval.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (read_all(file_).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(read_all(file_).ends_with(" flushed by the sink itself\n"));
}

TEST_F(LogSink, ManyThreadsWriteWholeLines) {
  install();
  constexpr int kThreads = 8;
  constexpr int kRecords = 500;
  {
    // The threads are joined when this vector goes out of scope, so all records have been made
    // before the flush.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int r = 0; r < kRecords; ++r) info("corvel_voice_lib::history", "writer {} record {}", t, r);
      });
    }
  }
  flush();
  std::set<std::string> messages;
  for (const auto& line : lines_of(file_)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, kLine)) << line;
    messages.insert(parts[5]);
  }
  // The set finds lost or garbled records, and the line count below finds repeated ones: both must
  // be 8 * 500 = 4000.
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kRecords));
  EXPECT_EQ(lines_of(file_).size(), static_cast<std::size_t>(kThreads * kRecords));
}

TEST_F(LogSink, LinesAlsoGoToStandardOutput) {
  testing::internal::CaptureStdout();
  const auto installed = install_log_sink({file_, 5'000'000, true});
  ASSERT_TRUE(installed.ok()) << installed.error();
  warn("corvel_voice_lib", "on the terminal");
  const std::string out = testing::internal::GetCapturedStdout();
  std::smatch parts;
  // The pattern must match the whole output, so exactly one line with its newline is allowed.
  // There was no flush() call, so the sink has to hand the line over without one.
  ASSERT_TRUE(std::regex_match(out, parts, std::regex(R"((\[[^\n]*)\n)"))) << out;
  const std::string line = parts[1];
  ASSERT_TRUE(std::regex_match(line, parts, kLine)) << out;
  EXPECT_EQ(parts[4], "WARN");
  EXPECT_EQ(parts[5], "on the terminal");
}

TEST_F(LogSink, InstallCreatesTheMissingFolder) {
  file_ = folder_ / "state" / "app.quillhorn.corvelvoice" / "Corvelion.log";
  install();
  // The file exists from the install on, before any record is made.
  EXPECT_TRUE(fs::is_regular_file(file_));
}

TEST_F(LogSink, InstallFailsWithAClearError) {
  fs::create_directories(folder_);
  std::ofstream(folder_ / "blocker") << "a file where the folder should be";
  const auto blocked = install_log_sink({folder_ / "blocker" / "Corvelion.log", 5'000'000, false});
  ASSERT_FALSE(blocked.ok());
  // Only the start is compared, because the system's own wording of the error follows the colon.
  EXPECT_EQ(blocked.error().rfind("Failed to create log folder " + (folder_ / "blocker").string() + ": ", 0), 0u)
      << blocked.error();

  fs::create_directories(folder_ / "is_a_folder.log");
  const auto not_a_file = install_log_sink({folder_ / "is_a_folder.log", 5'000'000, false});
  ASSERT_FALSE(not_a_file.ok());
  EXPECT_EQ(not_a_file.error().rfind("Failed to open log file ", 0), 0u) << not_a_file.error();

  // This succeeds only if the two failed installs left no sink behind.
  install();
  const auto twice = install_log_sink({file_, 5'000'000, false});
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error(), "Log sink already installed");
}

}  // namespace
}  // namespace corvel::log
