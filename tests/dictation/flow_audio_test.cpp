// The dictation cycle on the harness's audio server: the hotkey's toggle and the commands drive
// a real recording of the virtual microphone, the stand-in server (started by the flow itself)
// transcribes espeak-ng speech, and a desktop of the test's own receives the paste.
#include <gtest/gtest.h>

#include <thread>

#include "dictation/dictation_flow.h"
#include "dictation/dictation_manager.h"
#include "dictation/fake_desktop.h"
#include "dictation/flow_fixture.h"
#include "dictation/standin_fixture.h"
#include "history/history_db.h"
#include "recorder/pulse_server.h"
#include "service/service_manager.h"
#include "shell/headless_shell.h"
#include "streaming/streaming_events.h"
#include "streaming/streaming_manager.h"

namespace corvel::dictation {
namespace {

using namespace std::chrono_literals;
using namespace recorder::testing;
using testing::FakeDesktop;

using testing::kModel;
using testing::setting;

Json scripted_answers(int refine_delay_ms) {
  Json answers = testing::recognitions(" Dictated words.");
  Json process = Json::array();
  for (int i = 0; i < 12; ++i) process.push_back(testing::process_stream("Refined dictation.", refine_delay_ms));
  answers["/process"] = process;
  return answers;
}

class DictationFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_PULSE();
    script_.write(Json{{"answers", scripted_answers(0)}});
    context_ = testing::flow_on_fresh_folders(shell_, paths_, manager_, service_);
    ASSERT_TRUE(context_.history);
    speech_ = testing::speech_with_pauses("Please write this down.", root_.path());
  }
  void TearDown() override {
    if (!context_.streaming) return;
    // A server start of the flow's may still be under way; it talks to the shell.
    if (manager_->session()->lock()->generation > 0) {
      (void)wait_until([&] { return service_->get_status().model_loaded; }, 10s);
    }
    {
      auto manager = context_.streaming->lock();
      if (*manager) (void)(*manager)->stop_recording(shell_);
    }
    (void)service_->stop();
  }

  std::string state() {
    const DictationSession s = *manager_->session()->lock();
    if (s.is_active) return "recording";
    if (s.is_processing) return "processing";
    if (s.is_countdown) return "countdown";
    if (s.is_copy_mode) return "copy";
    if (s.is_pasting) return "pasting";
    return "idle";
  }
  bool recording() { return (*context_.streaming->lock())->get_status().is_recording; }
  // The overlay is kept between dictations, hidden.
  bool overlay_shown() {
    const auto window = shell_.window(kOverlayLabel);
    return window && window->visible;
  }
  void press() { toggle_dictation(context_); }
  // A press that starts, speech (or silence) heard live, and the press that finishes.
  void dictate(bool speech, const std::function<void()>& before_finish = {}) {
    press();
    ASSERT_EQ(state(), "recording");
    ASSERT_TRUE(desktop_->dictation_active());
    if (speech) {
      play(speech_, kSpeakers);
      ASSERT_TRUE(wait_until([&] {
        for (const auto& e : shell_.events("dictation-text-update")) {
          if (e.payload["text"] != "") return true;
        }
        return false;
      })) << "the live text reaches the overlay";
    } else {
      std::this_thread::sleep_for(1500ms);
    }
    if (before_finish) before_finish();
    press();
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : shell_.events(kStatusEvent)) {
      out.push_back(e.payload["message"].is_null() ? "" : e.payload["message"].get<std::string>());
    }
    return out;
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  test::StandinScript script_{root_.path() / "script.json"};
  shell::HeadlessShell shell_;
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<DictationManager> manager_ =
      std::make_shared<DictationManager>(desktop_, ManagerTiming{0ms});
  std::shared_ptr<service::ServiceManager> service_ =
      std::make_shared<service::ServiceManager>(root_.path() / "pid", test::fast_timing());
  FlowContext context_;
  std::filesystem::path speech_;
};

TEST_F(DictationFlow, TheFinishedTextGoesToTheCountdownOrStraightToTheTarget) {
  const struct {
    const char* name;
    bool review_countdown;
    bool switch_application;
    bool pasted, copy_mode;
  } cases[] = {
      {"countdown, same application", true, false, true, false},
      {"no countdown, same application", false, false, true, false},
      {"no countdown, the user switched", false, true, false, true},
      {"countdown, the user switched meanwhile", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_.clear_records();
    desktop_->set_front("Editor");
    context_.settings.review_countdown->set(c.review_countdown);
    const auto switch_application = [&] {
      if (c.switch_application) desktop_->set_front("Browser");
    };
    ASSERT_NO_FATAL_FAILURE(dictate(true, c.review_countdown ? std::function<void()>() : switch_application));
    if (c.review_countdown) switch_application();
    if (c.review_countdown) {
      EXPECT_EQ(state(), "countdown");
      ASSERT_EQ(shell_.events(kResultEvent).size(), 1u);
      EXPECT_TRUE(desktop_->dictation_active()) << "Escape stays grabbed through the countdown";
      ASSERT_TRUE(manager_->auto_inject(shell_).ok());  // the overlay's countdown ends
    } else {
      EXPECT_TRUE(shell_.events(kResultEvent).empty());
    }
    const std::vector<std::string> pasted = desktop_->pasted();
    const auto copy_mode = shell_.events(kCopyModeEvent);
    EXPECT_EQ(!copy_mode.empty(), c.copy_mode);
    if (c.pasted) {
      ASSERT_FALSE(pasted.empty());
      EXPECT_NE(pasted.back().find("Dictated words."), std::string::npos) << pasted.back();
      EXPECT_EQ(state(), "idle");
      EXPECT_FALSE(overlay_shown());
    }
    if (c.copy_mode) {
      EXPECT_EQ(state(), "copy");
      if (!copy_mode.empty()) {
        EXPECT_EQ(copy_mode[0].payload["currentApp"], "Browser");
      }
      press();  // closes copy mode
      EXPECT_EQ(state(), "idle");
    }
    EXPECT_FALSE(desktop_->dictation_active());
    EXPECT_FALSE(recording());
    const auto statuses = messages();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), "Processing..."), statuses.end());
  }
  EXPECT_EQ(desktop_->pasted().size(), 2u) << "each dictation pastes at most once";
}

TEST_F(DictationFlow, AutoSaveStoresSpeechAndNothingForSilence) {
  context_.settings.dictation_auto_save->set(true);
  ASSERT_NO_FATAL_FAILURE(dictate(false));
  EXPECT_TRUE(shell_.events(kHistoryUpdatedEvent).empty());
  EXPECT_EQ(context_.history->get_record_count().value(), 0);
  ASSERT_EQ(shell_.events(kResultEvent).size(), 1u);
  EXPECT_EQ(shell_.events(kResultEvent)[0].payload["text"], "");
  ASSERT_TRUE(manager_->auto_inject(shell_).ok());
  EXPECT_TRUE(desktop_->pasted().empty());

  ASSERT_NO_FATAL_FAILURE(dictate(true));
  EXPECT_EQ(shell_.events(kHistoryUpdatedEvent).size(), 1u);
  const auto records = context_.history->list_records();
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->at(0).source, "dictation");
  EXPECT_EQ(records->at(0).language, "english");
  const auto full = context_.history->get_record(records->at(0).id);
  ASSERT_TRUE(full.ok() && full->has_value());
  EXPECT_EQ((*full)->record.model_id, kModel) << "the server start recorded the model";
  EXPECT_TRUE((*full)->record.audio_copied);
  if ((*full)->record.status == "processing") {
    // The untranscribed end goes to the tail task, which reports on the record.
    const auto tail = shell_.wait_for_event(streaming::kTailCompleteEvent, 30s);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->payload["recordId"], records->at(0).id);
  }
}

TEST_F(DictationFlow, CancelInEveryStateStopsAndNeverPastes) {
  const char* kStates[] = {"recording", "countdown", "copy"};
  for (const char* wanted : kStates) {
    SCOPED_TRACE(wanted);
    shell_.clear_records();
    desktop_->set_front("Editor");
    const std::string target = wanted;
    if (target == "recording") {
      press();
    } else {
      // Silence reaches the countdown with an empty text; copy mode needs text.
      ASSERT_NO_FATAL_FAILURE(dictate(target == "copy"));
      if (target == "copy") {
        desktop_->set_front("Browser");
        ASSERT_TRUE(manager_->auto_inject(shell_).ok());
      }
    }
    ASSERT_EQ(state(), target);
    const std::size_t pasted = desktop_->pasted().size();
    cancel_dictation(context_);
    EXPECT_EQ(state(), "idle");
    EXPECT_FALSE(recording());
    EXPECT_FALSE(desktop_->dictation_active());
    EXPECT_FALSE(overlay_shown());
    EXPECT_EQ(messages().back(), "Dictation cancelled");
    EXPECT_EQ(desktop_->pasted().size(), pasted);
  }
}

TEST_F(DictationFlow, EscapeWhileTheTextIsRefinedCancelsAndPressesAreIgnored) {
  script_.write(Json{{"answers", scripted_answers(1500)}});
  press();
  play(speech_, kSpeakers);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : shell_.events("dictation-text-update")) {
      if (e.payload["text"] != "") return true;
    }
    return false;
  }));
  ASSERT_TRUE(wait_until([&] { return service_->get_status().model_loaded; }));
  // A language model from now on: nothing was refined while the user spoke, so the whole text
  // is refined after the stop, slowly.
  std::this_thread::sleep_for(1500ms);
  testing::downloaded_language_model(paths_.model_cache_dir());
  std::thread finishing([&] { press(); });
  const bool refining = wait_until([&] {
    for (const auto& m : messages()) if (m == "Refining...") return true;
    return false;
  });
  EXPECT_TRUE(refining);
  press();  // ignored while the text is produced
  EXPECT_EQ(state(), "processing");
  cancel_on_escape(context_);
  finishing.join();
  EXPECT_EQ(state(), "idle");
  EXPECT_TRUE(desktop_->pasted().empty());
  EXPECT_TRUE(desktop_->copied().empty());
  EXPECT_TRUE(shell_.events(kResultEvent).empty()) << "a cancelled dictation shows no text";
}

TEST_F(DictationFlow, TwoQuickPressesStartOneDictation) {
  std::thread first([&] { press(); });
  std::thread second([&] { press(); });
  first.join();
  second.join();
  // The second press either found the first starting and did not start, or found it running
  // and finished it; it never started a second recording or overlay.
  std::size_t creations = 0;
  for (const auto& op : shell_.window_operations()) creations += op.operation == "create";
  EXPECT_EQ(creations, 1u);
  EXPECT_TRUE(state() == "recording" || state() == "countdown") << state();
  EXPECT_EQ(state() == "recording", recording());
}

TEST_F(DictationFlow, StartsThatCannotGoOn) {
  // No model: the overlay says so, and where models come from, for the countdown; nothing is
  // recorded or pasted.
  context_.settings.preferred_model->set(std::nullopt);
  press();
  EXPECT_EQ(messages().at(0), "No model selected. Please select a model in the main window first.");
  EXPECT_EQ(state(), "countdown");
  EXPECT_TRUE(overlay_shown());
  EXPECT_FALSE(recording());
  const auto refused = shell_.events(kResultEvent);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].payload["text"], "");
  EXPECT_EQ(refused[0].payload.value("error", ""),
            "No model selected. Please select a model in the main window first. Speech models are "
            "downloaded in Settings, under Speech Recognition.");
  ASSERT_TRUE(manager_->auto_inject(shell_).ok());
  EXPECT_EQ(state(), "idle");
  EXPECT_FALSE(desktop_->dictation_active());
  EXPECT_TRUE(desktop_->pasted().empty());
  shell_.clear_records();

  desktop_->set_trusted(false);
  context_.settings.preferred_model->set(kModel);
  press();
  EXPECT_EQ(desktop_->prompts(), 1);
  EXPECT_EQ(state(), "idle");
  EXPECT_TRUE(shell_.window_operations().empty());
  desktop_->set_trusted(true);

  EXPECT_EQ(stop_dictation(context_).error(), "Dictation not active");
  EXPECT_EQ(messages().back(), "Processing...");
  ASSERT_TRUE(start_dictation(context_, {kModel, "english", std::nullopt, std::nullopt}).ok());
  EXPECT_FALSE(desktop_->dictation_active()) << "Escape does not cancel a command's dictation";
  EXPECT_EQ(start_dictation(context_, {kModel, "english", std::nullopt, std::nullopt}).error(),
            "Dictation already active");
  auto text = stop_dictation(context_);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(state(), "processing") << "the command's countdown keeps the processing flag";
  ASSERT_TRUE(manager_->auto_inject(shell_).ok());
  EXPECT_EQ(state(), "idle");
}

// A dictation cancelled while its server is still starting, then a recording of the main window:
// when that server start fails at last, the recording and Escape belong to the main window, not
// to the cancelled dictation.
TEST_F(DictationFlow, ACancelledDictationsFailedServerStartLeavesTheNextRecordingAlone) {
  // A server whose model never loads: the start gives up after its health attempts.
  script_.write(Json{{"loaded_after", -1}});
  press();
  ASSERT_EQ(state(), "recording");
  const auto first = shell_.events(kStatusEvent).size();
  cancel_dictation(context_);
  ASSERT_EQ(state(), "idle");
  {
    auto manager = context_.streaming->lock();
    streaming::StreamingConfig config;
    config.language = "english";
    config.resources = streaming::make_session_resources(paths_, context_.release_base_url,
                                                         context_.settings.remove_hesitations);
    ASSERT_TRUE((*manager)->start_recording(std::move(config), shell_).ok());
  }
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : shell_.events("service-loading")) {
      if (e.payload.value("status", "") == "error") return true;
    }
    return false;
  }, 120s)) << "the server start never gave up";
  std::this_thread::sleep_for(1500ms);  // what the failure path does, it has done by now
  EXPECT_TRUE(recording()) << "the main window's recording was stopped";
  // The cancel's two status events, and nothing more from the failed start.
  EXPECT_EQ(shell_.events(kStatusEvent).size(), first + 2);
}

// The unscripted stand-in: every recognition fails. Silence is still no speech and kept nowhere;
// speech whose transcription failed is shown as the failure, even where the text would be pasted
// at once, pastes nothing, and is kept with its audio and the reason although auto-save is off.
TEST_F(DictationFlow, AFailedTranscriptionIsShownPastesNothingAndKeepsTheSpeech) {
  script_.write(Json::object());
  context_.settings.review_countdown->set(false);
  ASSERT_NO_FATAL_FAILURE(dictate(false));
  EXPECT_EQ(state(), "idle");
  EXPECT_TRUE(shell_.events(kResultEvent).empty()) << "nothing to show, nothing to paste";
  EXPECT_EQ(context_.history->get_record_count().value(), 0);

  press();
  ASSERT_EQ(state(), "recording");
  play(speech_, kSpeakers);
  std::string failure;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& e : shell_.events(streaming::kStatusEvent)) {
      if (e.payload["error"].is_string()) failure = e.payload["error"];
    }
    return !failure.empty();
  }, 60s)) << "the live loop reports the failed transcription";
  press();
  ASSERT_TRUE(wait_until([&] { return state() == "countdown"; }, 30s)) << state();
  const auto results = shell_.events(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["text"], "");
  EXPECT_NE(failure.find("501"), std::string::npos) << failure;
  EXPECT_EQ(results[0].payload.value("error", ""), failure);
  ASSERT_TRUE(manager_->auto_inject(shell_).ok());
  EXPECT_TRUE(desktop_->pasted().empty());
  EXPECT_EQ(state(), "idle");

  EXPECT_EQ(shell_.events(kHistoryUpdatedEvent).size(), 1u);
  const auto records = context_.history->list_records();
  ASSERT_TRUE(records.ok() && records->size() == 1u);
  const auto full = context_.history->get_record(records->at(0).id);
  ASSERT_TRUE(full.ok() && full->has_value());
  EXPECT_EQ((*full)->record.full_text, "");
  EXPECT_EQ((*full)->record.transcription_error, failure);
  EXPECT_EQ((*full)->record.source, "dictation");
  EXPECT_TRUE((*full)->record.audio_copied);
  EXPECT_GT(std::filesystem::file_size((*full)->record.audio_path), 16000u) << "the speech is kept";
  if ((*full)->record.status == "processing") {
    // Its untranscribed end is tried once more, as a live recording's is; it fails the same way.
    ASSERT_TRUE(shell_.wait_for_event(streaming::kTailCompleteEvent, 30s).has_value());
  }
}

// A server that never finishes loading: the dictation ends by itself as one whose transcription
// failed, the start's failure shown for the countdown, nothing pasted, the speech kept as a
// record that says why.
TEST_F(DictationFlow, ADictationWhoseServerNeverComesUpKeepsItsSpeech) {
  script_.write(Json{{"loaded_after", -1}});
  press();
  ASSERT_EQ(state(), "recording");
  std::thread speaker([&] { play(speech_, kSpeakers); });
  const bool ended = wait_until([&] { return state() == "countdown"; }, 60s);
  speaker.join();
  ASSERT_TRUE(ended) << state();
  std::string failure;
  for (const auto& e : shell_.events("service-loading")) {
    if (e.payload.value("status", "") == "error") failure = e.payload["message"];
  }
  EXPECT_EQ(failure, "Model loading timed out. Please try again.");
  const auto results = shell_.events(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["text"], "");
  EXPECT_EQ(results[0].payload.value("error", ""), failure);
  ASSERT_TRUE(manager_->auto_inject(shell_).ok());
  EXPECT_TRUE(desktop_->pasted().empty());
  EXPECT_EQ(state(), "idle");

  const auto records = context_.history->list_records();
  ASSERT_TRUE(records.ok() && records->size() == 1u);
  const auto full = context_.history->get_record(records->at(0).id);
  ASSERT_TRUE(full.ok() && full->has_value());
  EXPECT_EQ((*full)->record.transcription_error, failure);
  EXPECT_EQ((*full)->record.source, "dictation");
  EXPECT_TRUE(std::filesystem::exists((*full)->record.audio_path));
  if ((*full)->record.status == "processing") {
    ASSERT_TRUE(shell_.wait_for_event(streaming::kTailCompleteEvent, 30s).has_value());
  }
}

// A recording nobody keeps is deleted: auto-save off, and a cancelled one.
TEST_F(DictationFlow, RecordingsThatAreNotSavedAreDeleted) {
  const auto recordings = [&] {
    std::size_t count = 0;
    if (!std::filesystem::exists(paths_.app_temp_dir())) return count;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(paths_.app_temp_dir()))
      count += entry.path().filename().string().starts_with("recording_");
    return count;
  };
  dictate(true);
  ASSERT_TRUE(wait_until([&] { return state() == "countdown"; }, 30s)) << state();
  ASSERT_TRUE(manager_->auto_inject(shell_).ok());
  EXPECT_EQ(recordings(), 0u) << "auto-save is off";
  press();
  ASSERT_EQ(state(), "recording");
  std::this_thread::sleep_for(1s);
  cancel_dictation(context_);
  EXPECT_EQ(recordings(), 0u) << "the dictation was cancelled";
}

}  // namespace
}  // namespace corvel::dictation
