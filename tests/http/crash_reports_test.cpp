/*
 * Starts the crash client against a fake endpoint on this machine and checks what arrives there:
 * path, headers, event fields, scrubbed text and order. A test starts a client, captures messages
 * or exceptions, and takes the events from the endpoint one by one. The running client is shared
 * by the whole process: capturing, flushing and is_active name no client and act on the one
 * started last, while the guard ends it. Sending goes on apart from the capturing call, so tests
 * that count arrivals first flush, end the guard or read the expected events. The terminate test
 * runs a separate program, because what it checks ends the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/crash_reports.h"
#include "support/fake_crash_endpoint.h"
#include "support/temp_folder.h"
#include "support/time.h"

// POSIX leaves this declaration to the program; it lets the spawned child inherit the environment.
extern char** environ;

namespace corvel::crash {
namespace {

using namespace std::chrono_literals;
using test::FakeCrashEndpoint;
using test::ReceivedEvent;

// No client runs until a test starts one, so each test can choose its own options, or leave the
// reporting to a child process.
class CrashReportsTest : public ::testing::Test {
 protected:
  // The default bound is far above the few events a test here queues; only the queue test passes a
  // bound small enough to reach.
  void start(std::size_t max_queued = 64) {
    ClientOptions options;
    options.dsn = endpoint_.dsn();
    options.max_queued = max_queued;
    guard_ = start_client(options);
  }

  // Takes the oldest unread event, so tests read in the order they captured. The ASSERT macros
  // return no value and can't be used here; a missing event is recorded as a failure and an empty
  // one returned.
  ReceivedEvent next_event() {
    auto received = endpoint_.next_event();
    if (!received) {
      ADD_FAILURE() << "no event arrived";
      return {};
    }
    EXPECT_EQ(received->error, "");
    return std::move(*received);
  }

  // Ending the guard sends what is still queued, so the endpoint has to outlive it. Members are
  // destroyed in reverse order of declaration, which makes this order matter.
  FakeCrashEndpoint endpoint_;
  std::unique_ptr<ClientGuard> guard_;  // after the endpoint: stops before it
};

TEST_F(CrashReportsTest, MessageEventArrivesAsAnEnvelopeAtTheProjectEndpoint) {
  start();
  Scope scope;
  scope.tags = {{"source", "test"}};
  scope.extras = {{"count", 3}, {"note", "text"}};
  scope.user_email = "someone@example.com";
  capture_message("Something happened", Level::Warning, scope);

  const ReceivedEvent received = next_event();
  EXPECT_EQ(received.path, "/api/42/envelope/");
  EXPECT_EQ(received.auth,
            "Sentry sentry_version=7, sentry_key=feedc0ffee, sentry_client=corvel-voice/0.11.1");
  EXPECT_EQ(received.content_type, "application/x-sentry-envelope");
  EXPECT_EQ(received.envelope_header["dsn"], endpoint_.dsn());
  // The time differs on every run, so only its form is checked.
  EXPECT_TRUE(support::parse_rfc3339(received.envelope_header["sent_at"].get<std::string>()));
  EXPECT_EQ(received.item_header["type"], "event");

  const Json& event = received.event;
  const std::string id = event["event_id"];
  // The id is 32 lower-case hex digits without dashes, and the envelope header has to repeat the
  // one inside the event.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(received.envelope_header["event_id"], id);
  EXPECT_TRUE(support::parse_rfc3339(event["timestamp"].get<std::string>()));
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "warning");
  // Comparing whole objects makes an unexpected extra field fail too.
  EXPECT_EQ(event["message"], (Json{{"formatted", "Something happened"}}));
  EXPECT_FALSE(event.contains("exception"));
  EXPECT_EQ(event["release"], "corvel-voice@0.11.1");
  EXPECT_EQ(event["environment"], "production");
  EXPECT_EQ(event["tags"], (Json{{"source", "test"}}));
  EXPECT_EQ(event["extra"], (Json{{"count", 3}, {"note", "text"}}));
  EXPECT_EQ(event["user"], (Json{{"email", "someone@example.com"}}));
}

TEST_F(CrashReportsTest, LevelsAreWrittenInLowerCaseAndEachEventHasItsOwnId) {
  start();
  const std::pair<Level, std::string> cases[] = {
      {Level::Error, "error"}, {Level::Warning, "warning"}, {Level::Info, "info"}};
  // All three are captured before the first is read, so this also checks that events leave the
  // queue in the order they came.
  for (const auto& [level, name] : cases) capture_message(name, level);
  std::set<std::string> ids;
  for (const auto& [level, name] : cases) {
    const ReceivedEvent received = next_event();
    EXPECT_EQ(received.event["level"], name);
    EXPECT_EQ(received.event["message"]["formatted"], name);
    ids.insert(received.event["event_id"].get<std::string>());
  }
  // The set drops duplicates: two equal ids would leave a size of 2.
  EXPECT_EQ(ids.size(), 3u);
}

TEST_F(CrashReportsTest, ExceptionEventCarriesTypeAndValue) {
  start();
  capture_exception("std::runtime_error", "disk full");
  const Json event = next_event().event;
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["exception"],
            (Json{{"values", Json::array({{{"type", "std::runtime_error"}, {"value", "disk full"}}})}}));
  EXPECT_FALSE(event.contains("message"));
  EXPECT_FALSE(event.contains("user"));
}

TEST_F(CrashReportsTest, TheHomeFolderIsSentAsTilde) {
  ClientOptions options;
  options.dsn = endpoint_.dsn();
  options.home = "/home/alice";
  guard_ = start_client(options);
  Scope scope;
  scope.tags = {{"file", "/home/alice/a.wav"}};
  // The home folder is replaced as text, without a look at what follows it: /home/alicex/b becomes
  // ~x/b. The array shows that the scrubbing goes into nested values.
  scope.extras = {{"paths", Json::array({"/home/alice", "/home/alicex/b"})}};
  capture_message("Cannot open /home/alice/x.wav or /home/alice/y.wav", Level::Error, scope);
  capture_exception("std::runtime_error", "/home/alice/.cache: denied");
  const Json message = next_event().event;
  EXPECT_EQ(message["message"]["formatted"], "Cannot open ~/x.wav or ~/y.wav");
  EXPECT_EQ(message["tags"]["file"], "~/a.wav");
  EXPECT_EQ(message["extra"]["paths"], (Json::array({"~", "~x/b"})));
  EXPECT_EQ(next_event().event["exception"]["values"][0]["value"], "~/.cache: denied");
}

// The home folder reached through a link, so its resolved name differs from the one given.
TEST_F(CrashReportsTest, NoFormOfTheUsersFoldersNorTheLoginNameIsSent) {
  test::TempFolder temp;
  // The space matters: in a URL this folder is spelled al%20ice, a form that differs from the name
  // on disk.
  const std::filesystem::path real = temp.path() / "disk" / "al ice";
  std::filesystem::create_directories(real);
  const std::filesystem::path home = temp.path() / "home-link";
  std::filesystem::create_directory_symlink(real, home);
  ClientOptions options;
  options.dsn = endpoint_.dsn();
  // The trailing slash must not become part of the match, or the bare folder in the first case
  // would stay.
  options.home = home.string() + "/";
  options.login = "alice";
  guard_ = start_client(options);
  // Spells the link's path with %2F for each slash and leaves the rest alone, so /a/b gives
  // %2Fa%2Fb.
  const std::string encoded_home = [&] {
    std::string text;
    for (const char c : home.string()) text += c == '/' ? std::string("%2F") : std::string(1, c);
    return text;
  }();
  // The folder becomes ~ in each spelling: through the link, resolved, and percent-encoded. The
  // login goes only as a whole word, so malice and alice2 stay while "alice:" loses its name. In
  // the encoded media path the matched part comes out decoded, as /run/media/[user], and the %2F
  // on either side stays as it was.
  const struct {
    std::string sent;
    std::string received;
  } cases[] = {
      {home.string() + " and I am alice", "~ and I am [user]"},
      {home.string() + "notes.txt", "~notes.txt"},
      {home.string() + "\talice:", "~\t[user]:"},
      {real.string() + "/talk.wav", "~/talk.wav"},
      {"file://" + real.string() + "/a b.wav", "file://~/a b.wav"},
      {"file://" + temp.path().string() + "/disk/al%20ice/x.wav", "file://~/x.wav"},
      {"path=" + encoded_home + "%2Fx.wav", "path=~%2Fx.wav"},
      {"/media/alice/USB STICK/a.wav and /run/media/alice/Disk", "/media/[user]/USB STICK/a.wav and /run/media/[user]/Disk"},
      {"uri=file%3A%2F%2F%2Frun%2Fmedia%2Falice%2FDisk", "uri=file%3A%2F%2F/run/media/[user]%2FDisk"},
      {"malice and alice2 stay, alice goes", "malice and alice2 stay, [user] goes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Scope scope;
    // The same text travels as message, tag and nested extra, so one case covers all three routes.
    scope.tags = {{"file", c.sent}};
    scope.extras = {{"stderr", Json::array({c.sent})}};
    // The address a person gives is there to be answered: it goes as given.
    scope.user_email = "alice@example.com";
    capture_message(c.sent, Level::Error, scope);
    const Json event = next_event().event;
    EXPECT_EQ(event["message"]["formatted"], c.received);
    EXPECT_EQ(event["tags"]["file"], c.received);
    EXPECT_EQ(event["extra"]["stderr"], Json::array({c.received}));
    EXPECT_EQ(event["user"]["email"], "alice@example.com");
  }
}

TEST_F(CrashReportsTest, ScopeBelongsToItsOneEvent) {
  start();
  Scope scope;
  scope.tags = {{"source", "first"}};
  scope.extras = {{"detail", "x"}};
  scope.user_email = "a@b.c";
  capture_message("first", Level::Error, scope);
  capture_message("second", Level::Error);
  // Takes the first event out of the way; otherwise the next read would return it instead of the
  // second.
  next_event();
  const Json second = next_event().event;
  // Without a scope, tags and extras are still sent as empty objects, while the user is left out
  // altogether.
  EXPECT_EQ(second["tags"], Json::object());
  EXPECT_EQ(second["extra"], Json::object());
  EXPECT_FALSE(second.contains("user"));
}

TEST_F(CrashReportsTest, InvalidUtf8InAMessageArrivesReplaced) {
  start();
  // The byte 0xFF can't occur in UTF-8. It arrives as U+FFFD, whose three bytes are EF BF BD, and
  // the text around it is kept.
  capture_message("bad \xff byte", Level::Error);
  EXPECT_EQ(next_event().event["message"]["formatted"], "bad \xEF\xBF\xBD byte");
}

TEST_F(CrashReportsTest, DestinationThatDoesNotParseLeavesTheClientInactive) {
  const std::string port = std::to_string(endpoint_.port());
  // Each entry lacks or breaks one part. Plain http is accepted for this machine, which the fake
  // endpoint relies on, but not for another host.
  const std::string dsns[] = {
      "",
      "http://127.0.0.1:" + port + "/42",             // no key
      "http://feedc0ffee@127.0.0.1:" + port + "/",    // no project
      "feedc0ffee@127.0.0.1:" + port + "/42",         // no scheme
      "http://feedc0ffee@127.0.0.1:" + port,          // no path at all
      "http://feedc0ffee@/42",                        // no host
      "http://feedc0ffee@example.com/42",             // plain http beyond this machine
      "ftp://feedc0ffee@127.0.0.1:" + port + "/42",   // not a web protocol
  };
  for (const auto& dsn : dsns) {
    ClientOptions options;
    options.dsn = dsn;
    guard_ = start_client(options);
    EXPECT_FALSE(is_active()) << dsn;
    // Capturing without an active client has to be harmless, and flush has to report success
    // because nothing is waiting.
    capture_message("nowhere", Level::Error);
    capture_exception("std::logic_error", "nowhere");
    EXPECT_TRUE(flush(5s));
  }
  EXPECT_EQ(endpoint_.received_count(), 0u);
}

TEST_F(CrashReportsTest, PathOfTheDestinationPrecedesTheApiPath) {
  ClientOptions options;
  // The last path segment is the project and what precedes it is a prefix: /relay/7 becomes
  // /relay, then /api/7/envelope/.
  options.dsn = "http://otherkey@127.0.0.1:" + std::to_string(endpoint_.port()) + "/relay/7";
  guard_ = start_client(options);
  capture_message("routed", Level::Info);
  const ReceivedEvent received = next_event();
  EXPECT_EQ(received.path, "/relay/api/7/envelope/");
  EXPECT_EQ(received.auth,
            "Sentry sentry_version=7, sentry_key=otherkey, sentry_client=corvel-voice/0.11.1");
}

TEST_F(CrashReportsTest, EventsBeyondTheQueueBoundAreDropped) {
  start(2);
  endpoint_.hold();
  capture_message("1", Level::Info);
  // Without this wait "1" might still take one of the two places, and "3" would be dropped as
  // well.
  ASSERT_TRUE(endpoint_.wait_for_held_request());  // "1" has left the queue
  // "2" and "3" fill the queue; "4" and "5" find it full. The newcomers are dropped, not the
  // events already waiting.
  for (const char* message : {"2", "3", "4", "5"}) capture_message(message, Level::Info);
  // Release comes before flush, which would otherwise wait for a request that is still being held.
  endpoint_.release();
  ASSERT_TRUE(flush(5s));
  for (const char* expected : {"1", "2", "3"}) {
    EXPECT_EQ(next_event().event["message"]["formatted"], expected);
  }
  EXPECT_EQ(endpoint_.received_count(), 3u);
}

TEST_F(CrashReportsTest, EndingTheGuardSendsWhatIsQueued) {
  start();
  capture_message("a", Level::Info);
  capture_message("b", Level::Info);
  // The count is read right after this without waiting, so ending the guard must return only once
  // both events are sent.
  guard_.reset();
  EXPECT_EQ(endpoint_.received_count(), 2u);
  EXPECT_FALSE(is_active());
}

TEST_F(CrashReportsTest, LaterStartReplacesTheClientAndTheOldGuardLeavesItRunning) {
  start();
  FakeCrashEndpoint second;
  ClientOptions options;
  options.dsn = second.dsn();
  auto second_guard = start_client(options);
  // The old guard ends after its client has been replaced; it must not stop the newer one.
  guard_.reset();
  EXPECT_TRUE(is_active());
  capture_message("to the second", Level::Info);
  const auto received = second.next_event();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->event["message"]["formatted"], "to the second");
  // Ends the second client before the first endpoint is counted, so nothing is still on its way.
  second_guard.reset();
  EXPECT_EQ(endpoint_.received_count(), 0u);
}

TEST_F(CrashReportsTest, UncaughtTaskExceptionIsTaggedWithTheTaskName) {
  start();
  // The task name becomes the only tag; type and text form the exception, as in a direct capture.
  report_uncaught("history-save", "std::runtime_error", "database is locked");
  const Json event = next_event().event;
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"], (Json{{"task", "history-save"}}));
  EXPECT_EQ(event["exception"]["values"][0]["value"], "database is locked");
}

// Runs the child to its end; its wait status, or none when it had to be killed.
std::optional<int> run_child(const std::string& path, const std::string& argument) {
  // argv takes pointers to writable characters, so the strings are copied; the null pointer ends
  // the list.
  std::string program = path;
  std::string arg = argument;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns an error number instead of setting errno; anything but zero means there is
  // no child to wait for.
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  // With WNOHANG, waitpid returns 0 as long as the child runs, which leaves room to check the
  // deadline between polls.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waits without WNOHANG this time, so the killed child is reaped and no zombie stays behind.
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

TEST_F(CrashReportsTest, TerminateReportsTheEscapingExceptionThenAborts) {
  // The child gets this test's endpoint as its destination, so its report arrives here.
  const auto status = run_child(std::string(CORVEL_TEST_BIN_DIR) + "/corvel_crash_terminate_child",
                                endpoint_.dsn());
  ASSERT_TRUE(status.has_value());
  // A normal exit would fail here: the process must still die by abort after reporting.
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << *status;
  // The child is gone by now, so the event must have left it before the abort.
  const Json event = next_event().event;
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "disk on fire");
}

}  // namespace
}  // namespace corvel::crash
