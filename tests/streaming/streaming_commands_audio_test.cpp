// The real-time commands as the pages call them, through the real command table and dispatcher,
// on the harness's audio server with the stand-in server started by the commands themselves.
#include <gtest/gtest.h>

#include <thread>

#include "app/commands/bindings.h"
#include "app/dispatcher.h"
#include "app/stand_in_state.h"
#include "models/model_folders.h"
#include "recorder/pulse_server.h"
#include "service/service_events.h"
#include "service/standin.h"
#include "shell/headless_shell.h"
#include "support/build_settings.h"
#include "support/paths.h"
#include "support/temp_folder.h"

namespace corvel::app {
namespace {

using namespace std::chrono_literals;
using namespace recorder::testing;

constexpr const char* kModel = "whisper-base";

class StreamingCommands : public ::testing::Test {
 protected:
  StreamingCommands() {
    test::write_file(models::get_cache_dir(paths_) / kModel / models::kCompletionMarker, "");
    CommandTable table = CommandTable::standard();
    bind_streaming_commands(table);
    dispatcher_ = std::make_unique<Dispatcher>(std::move(table), shell_, state_, paths_,
                                               support::build_settings());
    shell_.set_command_handler(dispatcher_->handler());
  }
  ~StreamingCommands() override { (void)state_.service->stop(); }

  Result<Json> call(const char* command) {
    const Json arguments = std::string(command) == "start_streaming"
                               ? Json{{"modelId", kModel}, {"language", "english"}}
                               : Json::object();
    return shell_.call("main", command, arguments, 60s);
  }
  bool is_recording() {
    auto status = call("get_streaming_status");
    return status.ok() && (*status)["is_recording"] == true;
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  test::StandinScript script_{root_.path() / "standin.json"};
  shell::HeadlessShell shell_;
  // Its PID file in the test's own folder: a start clears only the leftovers of this test.
  AppState state_ = test::make_state(
      nullptr, {}, std::make_shared<service::ServiceManager>(root_.path() / "pid"));
  std::unique_ptr<Dispatcher> dispatcher_;
};

// The first start's server start is still waiting when that recording is stopped and a second
// one begins; when it then fails, it stops nothing: the second recording goes on.
TEST_F(StreamingCommands, AFailedServerStartStopsOnlyTheRecordingItWasStartedFor) {
  SKIP_WITHOUT_PULSE();
  script_.write(Json{{"listen_delay_ms", 600000}});  // a server that never answers
  ASSERT_TRUE(call("start_streaming").ok());
  ASSERT_TRUE(wait_until([&] { return state_.service->held_config().has_value(); }));
  ASSERT_TRUE(call("stop_streaming").ok());

  script_.write(Json::object());  // the next server answers at once
  ASSERT_TRUE(call("start_streaming").ok());
  ASSERT_TRUE(is_recording());
  (void)state_.service->stop();  // the first start's wait ends: it fails

  bool failed = false;
  while (!failed) {
    const auto event = shell_.wait_for_event(service::kLoadingEvent, 20s);
    ASSERT_TRUE(event.has_value()) << "the first start did not fail";
    failed = event->payload["status"] == "error";
  }
  EXPECT_TRUE(is_recording()) << "the failure stopped the second recording";

  // The second start, which ran after the first, brings its server up; noting the model is the
  // last thing its task does with the state and the shell.
  EXPECT_TRUE(wait_until([&] { return state_.current_model->get() == kModel; }));
  EXPECT_TRUE(state_.service->get_status().model_loaded);
  EXPECT_TRUE(call("stop_streaming").ok());
}

// A server that prints why and exits during its start: the pages hear one error, the start's own
// E002 with every line the server wrote as its detail, and the recording is stopped.
TEST_F(StreamingCommands, AServerThatExitsAtStartIsOneErrorWithItsOutputAsTheDetail) {
  SKIP_WITHOUT_PULSE();
  script_.write(Json{{"output", Json::array({Json{{"stream", "stdout"}, {"text", "Loading model"}},
                                             Json{{"stream", "stderr"}, {"text", "Traceback (most recent call last):"}},
                                             Json{{"stream", "stderr"}, {"text", "RuntimeError: no usable device"}}})},
                     {"exit", Json{{"code", 1}}}});
  ASSERT_TRUE(call("start_streaming").ok());
  ASSERT_TRUE(wait_until([&] { return !is_recording(); }, 60s)) << "the failed start stops the recording";
  // The task's last step came right after the stop: by now it has taken it.
  std::this_thread::sleep_for(1s);
  std::vector<Json> errors;
  for (const auto& event : shell_.events(service::kLoadingEvent)) {
    if (event.payload["status"] == "error") errors.push_back(event.payload);
  }
  ASSERT_EQ(errors.size(), 1u) << dump_json(Json(errors));
  EXPECT_EQ(errors[0]["errorCode"], "E002");
  const std::string detail = errors[0].value("detail", "");
  for (const char* line : {"Loading model", "Traceback (most recent call last):", "RuntimeError: no usable device"})
    EXPECT_NE(detail.find(line), std::string::npos) << line << " missing from " << detail;
}

}  // namespace
}  // namespace corvel::app
