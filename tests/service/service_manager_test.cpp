// The service manager against the stand-in server as a real child process.
#include "service/service_manager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <future>
#include <thread>

#include "runtime/unique_fd.h"
#include "service/pid_file.h"
#include "shell/headless_shell.h"
#include "standin.h"
#include "support/crash_reports.h"
#include "support/fake_crash_endpoint.h"
#include "support/log.h"

namespace corvel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Upper bound on a single wait; the waits hand back an optional or a status, so running out shows
// as a failed assertion and not as a hang.
constexpr auto kEventLimit = 30s;

// Builds the payload expected for a normal loading step. The error fields are present as null and
// not left out, because payloads are compared as dumped text, where a missing key would differ.
Json step(const std::string& status, const std::string& message, float progress) {
  return Json{{"status", status}, {"message", message}, {"progress", json_f32(progress)},
              {"errorCode", nullptr}, {"detail", nullptr}};
}

// Counterpart of step for failures: progress is null, and detail carries the server's output or
// the system's description, or null when there is neither.
Json error_event(const std::string& code, const std::string& message, const Json& detail) {
  return Json{{"status", "error"}, {"message", message}, {"progress", nullptr},
              {"errorCode", code}, {"detail", detail}};
}

Json status_event(bool running, bool loaded, std::uint16_t port, const Json& error) {
  return Json{{"isRunning", running}, {"modelLoaded", loaded}, {"port", port}, {"error", error}};
}

// Turns payloads into text so that whole event sequences can be compared in one assertion, which
// checks their number, order and content together.
std::vector<std::string> dumped(const std::vector<shell::HeadlessShell::EmittedEvent>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) texts.push_back(dump_json(event.payload));
  return texts;
}

// The same conversion for the expected side; both sides must go through dump_json or equal values
// could be spelled differently.
std::vector<std::string> dumped(const std::vector<Json>& payloads) {
  std::vector<std::string> texts;
  for (const auto& payload : payloads) texts.push_back(dump_json(payload));
  return texts;
}

// Signal 0 delivers nothing and only runs the kernel's checks. A process we may not signal gives
// EPERM and still counts as existing, and so does an unreaped zombie, so false also means that the
// child has been waited for.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The arguments a process was started with.
std::vector<std::string> command_line_of(pid_t pid) {
  // The kernel ends each argument with a NUL, the last one included. For "srv\0-p\08443\0", 12
  // bytes long, start runs through 0, 4, 7 and 12, where the loop ends.
  const std::string text = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

// Member order matters here: the script and the PID folder are built from folder_, and manager_
// comes last so that it is destroyed first, while the shell and the folder still exist.
class ServiceManagerTest : public testing::Test {
 protected:
  std::vector<shell::HeadlessShell::EmittedEvent> loading_events() const {
    return shell_.events(kLoadingEvent);
  }
  // Reads the file afresh on each call, so a test that needs the process id after a stop, crash or
  // timeout must take the record before the file is removed.
  std::optional<PidRecord> pid_record() const {
    const fs::path file = pid_folder_ / "mlx-audio.pid";
    if (!fs::exists(file)) return std::nullopt;
    return parse_pid_record(test::read_file(file));
  }
  // Starts on another thread and returns once the start-up wait is under way.
  std::thread start_in_background(Result<void>& result) {
    // start blocks until the server is ready or has failed, hence the thread. It writes to the
    // caller's result by reference, so the caller must join before reading it or letting it go out
    // of scope.
    std::thread starter([this, &result] { result = manager_.start(shell_, test::standin_config()); });
    shell_.wait_for_event(kLoadingEvent, kEventLimit);  // "starting"
    shell_.wait_for_event(kLoadingEvent, kEventLimit);  // the first attempt's
    return starter;
  }
  // Checks that the manager holds no server at all: a default status, no held configuration, and a
  // request refused locally. The audio path need not exist, since the refusal must come before it
  // is used.
  void expect_idle() {
    EXPECT_EQ(manager_.get_status(), ServiceStatus{});
    EXPECT_FALSE(manager_.held_config().has_value());
    EXPECT_EQ(manager_.transcribe("/a.wav").error(), "Service not running");
  }

  test::TempFolder folder_;
  test::StandinScript script_{folder_.path() / "script.json"};
  fs::path pid_folder_ = folder_.path() / "data" / "corvel-voice";
  shell::HeadlessShell shell_;
  ServiceManager manager_{pid_folder_, test::fast_timing()};
};

TEST_F(ServiceManagerTest, ReportsEveryStepOfAStartThatIsSilentThenLoadsThenIsReady) {
  // The stand-in counts the connections it leaves unanswered; an attempt made before its process
  // has even started would be refused uncounted, so the first attempt waits for it a little.
  Timing timing = test::fast_timing();
  // The wait comes before the first attempt too, which gives the child 300 ms to begin listening;
  // otherwise the attempt numbers below would shift.
  timing.health_attempt_interval = std::chrono::milliseconds(300);
  ServiceManager manager(pid_folder_, timing);
  // Attempts 1 to 3 get no answer, attempts 4 and 5 find the model still loading, and attempt 6
  // finds it ready. That gives the seven events expected below, with the opening one.
  script_.write(Json{{"unanswered_connections", 3}, {"loaded_after", 2}});
  const auto started = manager.start(shell_, test::standin_config());
  ASSERT_TRUE(started.ok()) << started.error();

  // Progress is the share of 60 attempts, scaled to 0.1 while connecting and to 0.85 on top of
  // that while loading: attempt 3 gives 0.005, attempt 5 about 0.171. The arithmetic is done in
  // float so that the dumped digits match.
  const auto waited = [](int attempt) { return static_cast<float>(attempt) / 60.0f; };
  const std::uint16_t port = pid_record()->port;
  EXPECT_EQ(dumped(loading_events()),
            dumped(std::vector<Json>{
                step("starting", "Starting transcription service...", 0.0f),
                step("starting", "Starting service... 1s", waited(1) * 0.1f),
                step("starting", "Starting service... 2s", waited(2) * 0.1f),
                step("starting", "Starting service... 3s", waited(3) * 0.1f),
                step("loading_model", "Loading model into memory...", 0.1f),
                step("loading_model", "Loading model... 5s", 0.1f + waited(5) * 0.85f),
                step("ready", "Model loaded and ready", 1.0f),
            }));
  // Exactly one status event is expected, sent when the server is ready and not for the steps
  // before it.
  EXPECT_EQ(dumped(shell_.events(kStatusEvent)),
            dumped(std::vector<Json>{status_event(true, true, port, nullptr)}));
  EXPECT_EQ(manager.get_status(), (ServiceStatus{true, true, port, std::nullopt}));
  EXPECT_EQ(manager.held_config()->port, port);
}

TEST_F(ServiceManagerTest, ASecondStartIsRefusedWithoutAWord) {
  ASSERT_TRUE(manager_.start(shell_, test::standin_config()).ok());
  // Counts events of every name, so a refusal that emitted anything, be it a loading or a status
  // event, would change the total.
  const std::size_t events = shell_.events().size();
  EXPECT_EQ(manager_.start(shell_, test::standin_config()).error(), "Service already running");
  EXPECT_EQ(shell_.events().size(), events);
}

// The private folder reaches the server through its own environment, never ours; with none, no
// server is started and the start says why.
TEST_F(ServiceManagerTest, TheServerAloneGetsThePrivateTemporaryFolder) {
  const fs::path own = folder_.path() / "own-temp";
  fs::create_directory(own);
  const char* ours = std::getenv("TMPDIR");
  {
    // The inner scope ends this manager before the refused one is built on the same PID folder.
    ServiceManager manager(pid_folder_, test::fast_timing(), ServerTempDir(own));
    ASSERT_TRUE(manager.start(shell_, test::standin_config()).ok());
    std::string handed;
    // The kernel separates the variables in this file with NUL bytes, so getline splits on those
    // and a value holding a line feed stays whole.
    std::istringstream environment(test::read_file("/proc/" + std::to_string(pid_record()->pid) + "/environ"));
    for (std::string variable; std::getline(environment, variable, '\0');) {
      // The prefix "TMPDIR=" is 7 characters long, so the rest is the value. If the variable were
      // missing, handed would stay empty and the comparison would fail.
      if (variable.rfind("TMPDIR=", 0) == 0) handed = variable.substr(7);
    }
    EXPECT_EQ(handed, own.string());
    // Our own variable must be what it was before the start; unset and empty are treated alike,
    // because a null pointer cannot be made into a string.
    EXPECT_EQ(std::getenv("TMPDIR") == nullptr ? std::string() : std::string(std::getenv("TMPDIR")),
              ours == nullptr ? std::string() : std::string(ours));
    (void)manager.stop();
  }
  shell_.clear_records();
  // The folder is handed over as a failed result, and the start must put that reason into its own
  // error instead of falling back to another folder.
  ServiceManager refused(pid_folder_, test::fast_timing(),
                         ServerTempDir(fail("There is no private temporary folder: refused")));
  EXPECT_EQ(refused.start(shell_, test::standin_config()).error(),
            "Failed to start service: There is no private temporary folder: refused");
  // The stop above removed the first server's file, so a record found here could only come from
  // the refused start.
  EXPECT_FALSE(pid_record().has_value());
}

TEST_F(ServiceManagerTest, AMissingExecutableIsE001WithTheSystemsDescription) {
  // Declared before the client so that it outlives it and can still receive what the client sends
  // while shutting down.
  test::FakeCrashEndpoint endpoint;
  const auto client = crash::start_client({endpoint.dsn()});
  ServiceConfig config = test::standin_config();
  // Even the parent folder does not exist, so the launch fails with ENOENT, whose standard
  // description is the text expected below.
  config.mlx_audio_path = (folder_.path() / "nowhere" / "mlx-audio").string();

  const std::string description = "No such file or directory";
  EXPECT_EQ(manager_.start(shell_, config).error(), "Failed to start service: " + description);
  // The error is the only loading event: a launch that fails is not announced as "starting" first.
  EXPECT_EQ(dumped(loading_events()),
            dumped(std::vector<Json>{
                error_event("E001", "Failed to start service: " + description, description)}));
  EXPECT_FALSE(pid_record().has_value());
  expect_idle();

  // The same failure must also reach the crash reports, with the code and source as tags and the
  // bare system description, without the prefix, as detail.
  const auto report = endpoint.next_event();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->event["message"]["formatted"], "Failed to start service: " + description);
  EXPECT_EQ(report->event["tags"]["error_code"], "E001");
  EXPECT_EQ(report->event["tags"]["source"], "service");
  EXPECT_EQ(report->event["extra"]["detail"], description);
}

TEST_F(ServiceManagerTest, AnExitDuringStartUpIsE002WithTheMessageItsLastLinesCallFor) {
  const std::string gpu = "GPU initialization failed. Please restart the application.";
  const std::string model_memory =
      "Not enough memory to load the model. Please close other applications and try again.";
  const std::string memory = "Not enough memory. Please close other applications and try again.";
  const std::string failed = "Service failed to start. Please try again.";
  const std::string stopped = "Transcription service stopped unexpectedly. Please try again.";
  // The table pins the order of the rules. Known phrases in the output win over the exit code, so
  // code 0 with a metallib failure is a GPU error, and letter case is ignored. Without a phrase,
  // codes 137 and 9 mean memory, code 0 an unexpected stop, the rest a failed start. Death by
  // signal 9 is not code 9. In the last case the phrase is four lines from the end, too far back
  // to count.
  const struct {
    Json exit;
    std::vector<std::string> stderr_lines;
    std::string message;
  } cases[] = {
      {{{"code", 0}}, {"Loading weights", "Warming up"}, stopped},
      {{{"code", 1}}, {"Traceback (most recent call last):", "ValueError: bad config"}, failed},
      {{{"code", 137}}, {}, memory},
      {{{"code", 9}}, {"worker stopped"}, memory},
      {{{"signal", 9}}, {}, failed},
      {{{"signal", 15}}, {"terminating"}, failed},
      {{{"code", 0}}, {"failed to load the default metallib"}, gpu},
      {{{"code", 1}}, {"Metal device: none", "retrying", "Library not found"}, gpu},
      {{{"code", 1}}, {"RuntimeError: Out Of Memory"}, model_memory},
      {{{"code", 1}}, {"out of memory", "freed", "retry", "gave up"}, failed},
  };
  // All cases share one manager, so each also proves that a failed start leaves it able to start
  // again.
  for (const auto& c : cases) {
    Json output = Json::array();
    for (const auto& line : c.stderr_lines) output.push_back(test::output_line("stderr", line));
    script_.write(Json{{"output", output}, {"exit", c.exit}});
    // Without this, the last event read below could belong to the previous case.
    shell_.clear_records();

    EXPECT_EQ(manager_.start(shell_, test::standin_config()).error(), c.message) << c.exit;
    // The expected detail is the output joined by line feeds with none at the end; a server that
    // printed nothing must give null, not an empty string.
    std::string joined;
    for (const auto& line : c.stderr_lines) joined += (joined.empty() ? "" : "\n") + line;
    const auto events = loading_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(dump_json(events.back().payload),
              dump_json(error_event("E002", c.message, joined.empty() ? Json(nullptr) : Json(joined))));
    EXPECT_TRUE(pid_record().has_value()) << "the PID file stays after an exit during start-up";
    expect_idle();
  }
}

TEST_F(ServiceManagerTest, OutputKeepsTheLast100LinesAndDrainsInvalidUtf8) {
  Json output = Json::array();
  for (int line = 1; line <= 150; ++line) {
    output.push_back(test::output_line("stderr", "line " + std::to_string(line)));
  }
  script_.write(Json{{"output", output}, {"exit", Json{{"code", 1}}}});
  ASSERT_FALSE(manager_.start(shell_, test::standin_config()).ok());
  std::string expected;
  for (int line = 51; line <= 150; ++line) expected += (line > 51 ? "\n" : "") + ("line " + std::to_string(line));
  EXPECT_EQ(loading_events().back().payload["detail"], expected);

  // A CRLF line, bytes that are not UTF-8, and a last line without a line feed.
  script_.write(Json{{"output", Json::array({Json{{"stream", "stdout"}, {"hex", "6f6b0d0a"}},
                                              Json{{"stream", "stdout"}, {"hex", "fffe206261640a"}},
                                              Json{{"stream", "stdout"}, {"hex", "7461696c"}}})},
                      {"exit", Json{{"code", 1}}}});
  ASSERT_FALSE(manager_.start(shell_, test::standin_config()).ok());
  // The carriage return is gone, each invalid byte has become one U+FFFD, and the unfinished last
  // line is kept although no line feed ever closed it.
  EXPECT_EQ(loading_events().back().payload["detail"], "ok\n\xEF\xBF\xBD\xEF\xBF\xBD bad\ntail");
}

TEST_F(ServiceManagerTest, AStopDuringTheWaitEndsTheStartWithE002) {
  // Ten minutes, far beyond the start-up wait, so the start is certainly still waiting when the
  // stop arrives.
  script_.write(Json{{"listen_delay_ms", 600000}});
  Result<void> result = success();
  std::thread starter = start_in_background(result);
  ASSERT_TRUE(manager_.stop().ok());
  // The join comes first because the starter thread writes result; reading it earlier would be a
  // data race.
  starter.join();
  EXPECT_EQ(result.error(), "Transcription service is not running. Please try again.");
  EXPECT_EQ(dump_json(loading_events().back().payload),
            dump_json(error_event("E002", "Transcription service is not running. Please try again.",
                                  nullptr)));
  expect_idle();
}

TEST_F(ServiceManagerTest, AStopEndsTheWaitAtOnceNotAtItsNextAttempt) {
  script_.write(Json{{"listen_delay_ms", 600000}});
  Timing timing = test::fast_timing();
  timing.health_attempt_interval = 10min;  // an attempt the test could never wait for
  // Left to the sleeping start if the test fails, so that it never touches freed memory.
  auto manager = std::make_shared<ServiceManager>(pid_folder_, timing);
  // Shared like the manager, because a detached thread would still set the promise after this
  // function has returned.
  auto started = std::make_shared<std::promise<Result<void>>>();
  auto result = started->get_future();
  std::thread starter([manager, started, &shell = shell_] {
    started->set_value(manager->start(shell, test::standin_config()));
  });
  // Only the first event is awaited. start_in_background would also wait for the first attempt's
  // event, which this interval puts off for ten minutes.
  ASSERT_TRUE(shell_.wait_for_event(kLoadingEvent, kEventLimit).has_value());  // "starting"
  ASSERT_TRUE(manager->stop().ok());
  if (result.wait_for(kEventLimit) != std::future_status::ready) {
    starter.detach();
    // The leaked reference keeps the count above zero, so the destructor does not run even when
    // the detached thread drops its own copy.
    new std::shared_ptr<ServiceManager>(manager);  // kept for the detached start
    FAIL() << "the start is still sleeping after the stop";
  }
  starter.join();
  EXPECT_EQ(result.get().error(), "Transcription service is not running. Please try again.");
}

TEST_F(ServiceManagerTest, AModelThatNeverLoadsIsE003AndTheNextStartFollowsAtOnce) {
  // The server answers health checks but never reports its model as loaded, so the start uses up
  // all its attempts in the loading phase.
  script_.write(Json{{"loaded_after", -1}});
  EXPECT_EQ(manager_.start(shell_, test::standin_config()).error(),
            "Model loading timed out. Please try again.");
  const auto events = loading_events();
  // Guards the access to the last but one event below.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().payload["errorCode"], "E003");
  EXPECT_EQ(events.back().payload["message"], "Model loading timed out. Please try again.");
  EXPECT_TRUE(events.back().payload["detail"].is_string()) << "the stand-in's own lines";
  // Attempt 59 is the last to report progress, at the ceiling.
  const auto& last_progress = events[events.size() - 2].payload;
  EXPECT_EQ(last_progress["message"], "Loading model... 59s");
  // 59/60 is about 0.983, but the share is capped at 0.95, so progress stops at 0.1 + 0.95 * 0.85
  // = 0.9075 and cannot look finished before the model is ready.
  EXPECT_EQ(last_progress["progress"], json_f32(0.1f + 0.95f * 0.85f));
  EXPECT_FALSE(pid_record().has_value());
  expect_idle();

  // An empty script brings back the default behaviour. The new start succeeds only if the
  // timed-out server no longer counts as running.
  script_.write(Json::object());
  const auto again = manager_.start(shell_, test::standin_config());
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(ServiceManagerTest, AServerThatNeverListensIsE004AndIsKilled) {
  script_.write(Json{{"listen_delay_ms", 600000}});
  Result<void> result = success();
  std::thread starter = start_in_background(result);
  // Must be read while the start is still waiting, since the file is gone once the start has
  // failed.
  const auto record = pid_record();
  starter.join();
  EXPECT_EQ(result.error(), "Unable to connect to transcription service. Please try again.");
  const auto events = loading_events();
  EXPECT_EQ(dump_json(events.back().payload),
            dump_json(error_event("E004", "Unable to connect to transcription service. Please try again.",
                                  nullptr)));
  const auto& last_progress = events[events.size() - 2].payload;
  EXPECT_EQ(last_progress["message"], "Starting service... 59s");
  // The same cap applies while connecting: 0.95 * 0.1 = 0.095, although attempt 59 alone would
  // give about 0.098.
  EXPECT_EQ(last_progress["progress"], json_f32(0.95f * 0.1f));
  ASSERT_TRUE(record.has_value());
  // Checked right after the start returns, so the child must have been killed and also reaped by
  // then; a zombie would still be found.
  EXPECT_FALSE(process_exists(static_cast<pid_t>(record->pid)));
  EXPECT_FALSE(pid_record().has_value());
  expect_idle();
}

TEST_F(ServiceManagerTest, AServerKilledFromOutsideIsReportedByTheWatchdogAsE006) {
  ASSERT_TRUE(manager_.start(shell_, test::standin_config()).ok());
  const auto record = pid_record();
  ASSERT_TRUE(record.has_value());
  // Takes the event of the successful start out of the way, so that the next wait sees the crash
  // and not this one.
  ASSERT_TRUE(shell_.wait_for_event(kStatusEvent, kEventLimit).has_value());  // ready

  ASSERT_EQ(::kill(static_cast<pid_t>(record->pid), SIGKILL), 0);
  // The one point of synchronisation with the watchdog. Everything checked below, the E006 event
  // and the removed PID file included, must be done before this status event is sent.
  const auto crashed = shell_.wait_for_event(kStatusEvent, kEventLimit);
  ASSERT_TRUE(crashed.has_value());
  // The event still names the port the server had, although the manager's own status is back to
  // its defaults.
  EXPECT_EQ(dump_json(crashed->payload),
            dump_json(status_event(false, false, record->port, "Service crashed unexpectedly")));
  const auto error = loading_events().back().payload;
  EXPECT_EQ(error["errorCode"], "E006");
  EXPECT_EQ(error["message"], "Service failed to start. Please try again.");
  EXPECT_TRUE(error["progress"].is_null());
  // The detail holds the output the server wrote before it was killed, here its line about
  // listening.
  EXPECT_NE(error["detail"].get<std::string>().find("listening"), std::string::npos);
  EXPECT_FALSE(pid_record().has_value());
  // Nothing may go to a port that another program could hold by now.
  expect_idle();
}

TEST_F(ServiceManagerTest, ABusyPreferredPortMovesTheServerToTheNextFreeOne) {
  // Must stay alive for the whole test, because the port is free again once it is destroyed.
  const auto held = test::occupy(8443);
  const fs::path log_file = folder_.path() / "log" / "Corvelion.log";
  ASSERT_TRUE(log::install_log_sink({log_file, 5'000'000, false}).ok());
  const auto started = manager_.start(shell_, test::standin_config());
  // Flushed so that the file is complete when it is read, and uninstalled before the assertion so
  // that a failed start does not leave the sink in place for later tests.
  log::flush();
  log::uninstall_log_sink();
  ASSERT_TRUE(started.ok()) << started.error();

  const auto record = pid_record();
  ASSERT_TRUE(record.has_value());
  EXPECT_NE(record->port, 8443);
  const auto arguments = command_line_of(static_cast<pid_t>(record->pid));
  const auto flag = std::find(arguments.begin(), arguments.end(), "-p");
  ASSERT_NE(flag, arguments.end());
  // The port argument follows its flag. The PID file, the command line, the status event and the
  // log must all name the same port.
  EXPECT_EQ(*(flag + 1), std::to_string(record->port));
  EXPECT_EQ(shell_.events(kStatusEvent).back().payload["port"], record->port);
  EXPECT_NE(test::read_file(log_file).find("Port 8443 is occupied, using port " +
                                           std::to_string(record->port) + " instead"),
            std::string::npos);
}

TEST_F(ServiceManagerTest, AStatusQueryOfAHungServerEndsWithinItsOwnLimit) {
  Json answers = Json::object();
  // Answers are served in order: the first lets the start succeed at its first health check, the
  // second holds back the status query for ten minutes.
  answers["/health"] = Json::array(
      {Json{{"body", R"({"status":"ok","model_loaded":true})"}}, Json{{"delay_ms", 600000}}});
  script_.write(Json{{"answers", answers}});
  ASSERT_TRUE(manager_.start(shell_, test::standin_config()).ok());
  const auto began = std::chrono::steady_clock::now();
  const ServiceStatus status = manager_.get_status();
  // The health check's own limit, not the client's minutes-long one, ends the query.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // The process is alive, so it still counts as running; only the model state is unknown, which is
  // reported as not loaded together with an error.
  EXPECT_TRUE(status.is_running);
  EXPECT_FALSE(status.model_loaded);
  EXPECT_TRUE(status.error.has_value());
  EXPECT_TRUE(manager_.stop().ok());
  expect_idle();
}

TEST_F(ServiceManagerTest, StopWithoutAServerRemovesALeftOverPidFile) {
  // Written by hand for a process this manager never started, as if left by an earlier run.
  save_pid_record(pid_folder_, 4242, 8443);
  EXPECT_TRUE(manager_.stop().ok());
  EXPECT_FALSE(pid_record().has_value());
  expect_idle();
}

// A 1 s WAV file at 44.1 kHz stereo, which the stand-in must turn into 16 kHz mono.
void write_stereo_wav(const fs::path& file) {
  const std::uint32_t rate = 44100, frames = 44100, channels = 2;
  // Two bytes per sample: 44100 * 2 * 2 = 176400 bytes of audio.
  const std::uint32_t data = frames * channels * 2;
  std::string bytes;
  // WAV numbers are little-endian, so the lowest byte goes first whatever the byte order of the
  // machine.
  const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i))); };
  const auto u16 = [&](std::uint16_t v) { bytes.push_back(static_cast<char>(v)); bytes.push_back(static_cast<char>(v >> 8)); };
  bytes += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data chunk's header make 36.
  u32(36 + data);
  bytes += "WAVEfmt ";
  // A 16-byte format chunk, format 1 for PCM, then channels, sample rate and bytes per second. The
  // comma operator runs the calls from left to right, which the layout depends on.
  u32(16), u16(1), u16(static_cast<std::uint16_t>(channels)), u32(rate), u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2)), u16(16);
  bytes += "data";
  u32(data);
  bytes.append(data, '\0');
  test::write_file(file, bytes);
}

TEST_F(ServiceManagerTest, TheUnscriptedStandInPreparesAudioAndRefusesToInvent) {
  ASSERT_TRUE(manager_.start(shell_, test::standin_config()).ok());
  // The space and the ampersand check that the path survives the trip to the server unchanged.
  const fs::path input = folder_.path() / "in put & more.wav";
  write_stereo_wav(input);
  const auto prepared = manager_.prepare_wav(input.string());
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  // One second stays one second: 44100 stereo frames become 16000 mono samples at 16 kHz.
  EXPECT_EQ(prepared->sample_count, 16000u);
  EXPECT_DOUBLE_EQ(prepared->duration, 1.0);
  EXPECT_TRUE(fs::exists(prepared->wav_path));
  fs::remove(prepared->wav_path);

  const auto missing = (folder_.path() / "missing.wav").string();
  EXPECT_EQ(manager_.prepare_wav(missing).error(),
            "Prepare failed (404 Not Found): Audio file not found: " + missing);
  const std::string no_backend = "No inference backend exists on this platform";
  const auto transcribed = manager_.transcribe(input.string());
  // Only the beginning is compared, because the server's message may go on after this text.
  EXPECT_TRUE(transcribed.error().starts_with("Transcription failed (501 Not Implemented): " + no_backend))
      << transcribed.error();
  EXPECT_TRUE(manager_.align(input.string(), "text", {}).error().starts_with(
      "Alignment failed (501 Not Implemented): " + no_backend));
  EXPECT_TRUE(manager_.load_llm("/m", "qwen3").error().starts_with("/llm/load failed: " + no_backend));
  // The failed load must not break the status query, which still succeeds and reports that nothing
  // is loaded.
  const auto status = manager_.get_llm_status();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["loaded"], false);
}

// A server without a speech model cannot recognise, even where a script queued an answer; one
// started for a speech model serves that answer.
TEST_F(ServiceManagerTest, AChatOnlyStandInRefusesRecognition) {
  script_.write(
      Json{{"answers", {{"/transcribe", Json::array({test::transcription_answer("heard")})}}}});
  auto chat = test::standin_config();
  chat.model_path = "";
  chat.chat_only = true;
  ASSERT_TRUE(manager_.start(shell_, chat).ok());
  EXPECT_EQ(manager_.transcribe("/a.wav").error(),
            "Transcription failed (400 Bad Request): No speech model loaded: this server was "
            "started with --chat-only");

  // Needed because a second start is refused while a server is running. The script file is
  // unchanged, so the new process reads the same queued answer.
  ASSERT_TRUE(manager_.stop().ok());
  ASSERT_TRUE(manager_.start(shell_, test::standin_config()).ok());
  const auto transcribed = manager_.transcribe("/a.wav");
  ASSERT_TRUE(transcribed.ok()) << transcribed.error();
  EXPECT_EQ(transcribed->text, "heard");
}

TEST_F(ServiceManagerTest, ScriptedStreamsReachTheHandlerWholeAcrossAwkwardPieces) {
  // Two of these lines should reach the handler. The comment, the event line, the data line
  // without a space after the colon and the one that is not JSON are skipped, while the last
  // counts although it has no line feed.
  const std::string body =
      ": comment\n"
      "data: {\"token\":\"你\",\"done\":false}\n"
      "event: junk\n"
      "data:{\"token\":\"skipped\",\"done\":false}\n"
      "data: [error]\n"
      "data: {\"token\":\"好\",\"done\":false}";
  // One byte into a character that takes three in UTF-8, so the first piece ends with an
  // incomplete character.
  const std::size_t inside_first_character = body.find("你") + 1;
  // Eight bytes in is just after the opening quote of the JSON, so the second split cuts a data
  // line in two.
  const std::size_t inside_data_line = body.find("data: {\"token\":\"好") + 8;
  Json answers = Json::object();
  answers["/process"] = Json::array({Json{
      {"body", body},
      {"content_type", "text/event-stream"},
      {"split_at", Json::array({inside_first_character, inside_data_line})}}});
  answers["/chat"] = Json::array({Json{{"status", 503}, {"body", "busy"}}});
  script_.write(Json{{"answers", answers}});
  ASSERT_TRUE(manager_.start(shell_, test::standin_config()).ok());

  std::vector<std::string> tokens;
  const auto final_text = manager_.process_streaming(
      {"t", "refine", {}, {}, {}, {}}, [&](const SummarizeEvent& event) { tokens.push_back(event.token); });
  ASSERT_TRUE(final_text.ok()) << final_text.error();
  // The handler received the tokens, but the returned text is not put together from them; without
  // an event marked done it stays empty.
  EXPECT_EQ(*final_text, "") << "no line carried done";
  EXPECT_EQ(tokens, (std::vector<std::string>{"你", "好"}));
  // An error status on a streaming request is returned as a normal error with the plain body as
  // its reason, not parsed as a stream.
  EXPECT_EQ(manager_.chat_streaming({}, {}).error(), "Chat failed (503 Service Unavailable): busy");
}

}  // namespace
}  // namespace corvel::service
