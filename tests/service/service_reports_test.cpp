// The two crash reports of the service, as the crash-report endpoint receives them.
#include "service/service_reports.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/crash_reports.h"
#include "support/fake_crash_endpoint.h"

namespace corvel::service {
namespace {

// The tests spell these three values out again as expected extras, so both places must change
// together.
ServiceConfig config() {
  ServiceConfig config;
  config.model_path = "/models/whisper-base";
  config.model_type = "whisper";
  config.port = 8444;
  return config;
}

class ServiceReportsTest : public testing::Test {
 protected:
  // The tests read each report before sending the next, which pairs an event with the call that
  // caused it. If none arrives, the expectation fails and a null value is returned, so the empty
  // optional is not dereferenced.
  Json next_event() {
    auto received = endpoint_.next_event();
    EXPECT_TRUE(received.has_value());
    return received ? received->event : Json();
  }

  // Must stay above the client, which is started with this endpoint's DSN; members are destroyed
  // in reverse order, so the client goes first.
  test::FakeCrashEndpoint endpoint_;
  std::unique_ptr<crash::ClientGuard> client_ = crash::start_client({endpoint_.dsn()});
};

TEST_F(ServiceReportsTest, AnExitReportTagsTheCodeOrTheSignalAndCarriesTheContext) {
  const struct {
    // A raw wait status: the exit code sits in the second byte, so 1 << 8 (256) is exit code 1,
    // while a bare 9 means killed by signal 9.
    int raw;
    std::optional<std::string> output;
    std::string phase;
    Json tags;
    std::string message;
  } cases[] = {
      {1 << 8, "line 1\nline 2", "startup",
       {{"crash_context", "startup"}, {"error_code", "E002"}, {"exit_code", "1"}, {"source", "service"}},
       "[E002] Service process exited: exit status: 1 (Exited with code 1)"},
      {9, std::nullopt, "runtime",
       {{"crash_context", "runtime"}, {"error_code", "E002"}, {"signal", "9"}, {"source", "service"}},
       "[E002] Service process exited: signal: 9 (SIGKILL) (Killed by SIGKILL (OOM killer or "
       "forced termination))"},
  };
  for (const auto& c : cases) {
    report_process_exit("E002", runtime::ExitStatus{c.raw}, c.output, config(), c.phase);
    const Json event = next_event();
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["message"]["formatted"], c.message);
    // The whole tag set is compared, so a report with an exit code must not carry a signal tag,
    // nor the reverse. Numbers are text in tags, while the port in the extras stays a number.
    EXPECT_EQ(event["tags"], c.tags);
    const Json& extra = event["extra"];
    EXPECT_EQ(extra["model_path"], "/models/whisper-base");
    EXPECT_EQ(extra["model_type"], "whisper");
    EXPECT_EQ(extra["port"], 8444);
    // Without output the key is absent, not empty.
    EXPECT_EQ(extra.contains("stderr"), c.output.has_value());
    if (c.output) {
      EXPECT_EQ(extra["stderr"], *c.output);
    }
    EXPECT_TRUE(std::regex_match(extra["memory_info"].get<std::string>(),
                                 std::regex(R"(total_ram=\d+\.\dGB)")))
        << extra["memory_info"];
  }
}

// Unlike the exit report, this message has no [E003] prefix, and comparing the whole extras object
// shows that memory_info is not added.
TEST_F(ServiceReportsTest, AServiceErrorCarriesDetailAndConfigurationOnlyWhenGiven) {
  report_service_error("E003", "Model loading timed out", "last line", config());
  Json event = next_event();
  EXPECT_EQ(event["message"]["formatted"], "Model loading timed out");
  EXPECT_EQ(event["tags"], (Json{{"error_code", "E003"}, {"source", "service"}}));
  EXPECT_EQ(event["extra"],
            (Json{{"detail", "last line"}, {"model_path", "/models/whisper-base"},
                  {"model_type", "whisper"}, {"port", 8444}}));

  report_service_error("E002", "Transcription service is not running. Please try again.",
                       std::nullopt, std::nullopt);
  event = next_event();
  EXPECT_EQ(event["extra"], Json::object());
}

}  // namespace
}  // namespace corvel::service
