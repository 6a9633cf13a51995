// The whole dictation as a user has it, on the test desktop and the audio server: the hotkey
// pressed with xdotool starts a dictation of espeak-ng speech, the second press stops it, and
// once the review countdown is over the text arrives in the tests' receiving client through the
// clipboard and Control+V, after which the client's own clipboard text is back. Escape during a
// dictation cancels it and never reaches the client.
#include <gtest/gtest.h>
// After gtest: Xlib's None macro would clash with its declarations.
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "desktop_receiver/receiver.h"
#include "dictation/dictation_flow.h"
#include "dictation/dictation_manager.h"
#include "dictation/flow_fixture.h"
#include "dictation/standin_fixture.h"
#include "fn_key_tap/fn_key_tap.h"
#include "history/history_db.h"
#include "recorder/pulse_server.h"
#include "runtime/task.h"
#include "service/service_manager.h"
#include "shell/headless_shell.h"
#include "shell/main_thread.h"
#include "streaming/streaming_events.h"
#include "streaming/streaming_manager.h"

namespace corvel::dictation {
namespace {

using namespace std::chrono_literals;
using corvel::testing::beside_main_loop;
using corvel::testing::Receiver;

void xdotool_key(const char* key) { recorder::testing::run("xdotool", {"key", key}); }

class HotkeyDictation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "the desktop tests need DISPLAY";
    shell::main_thread::mark_current();
  }
  void SetUp() override {
    SKIP_WITHOUT_PULSE();
    script_.write(Json{{"answers", testing::recognitions("Dictated by hotkey.")}});
    context_ = testing::flow_on_fresh_folders(shell_, paths_, manager_, service_);
    // The user's own clipboard text must come back: no auto-copy.
    context_.settings.auto_copy_clipboard->set(false);
  }
  void TearDown() override {
    if (!context_.streaming) return;
    {
      auto manager = context_.streaming->lock();
      (void)(*manager)->stop_recording(shell_);
    }
    (void)service_->stop();
  }

  // Right Control toggles the dictation and Escape cancels it, wired as the application does.
  void install_hotkey() {
    const FlowContext flow = context_;
    if (!fn_key_tap::fn_tap_installed()) {
      auto installed = fn_key_tap::start_fn_key_tap(
          [flow](bool pressed) {
            if (pressed) runtime::spawn_pooled("fn_key_toggle", [flow] { toggle_dictation(flow); });
          },
          [flow] { runtime::spawn_pooled("fn_key_escape", [flow] { cancel_on_escape(flow); }); });
      ASSERT_TRUE(installed.ok()) << installed.error();
    }
    ASSERT_TRUE(corvel::testing::eventually([] { return fn_key_tap::fn_tap_state()->tap.load() != nullptr; }));
  }

  DictationSession session() { return *manager_->session()->lock(); }

  // Right Control starts a dictation of `speech`, played into the microphone.
  void start_and_speak(const std::filesystem::path& speech) {
    xdotool_key("Control_R");
    ASSERT_TRUE(corvel::testing::eventually([&] { return session().is_active; }, 10s));
    recorder::testing::play(speech, recorder::testing::kSpeakers);
  }

  // Starts a dictation with the hotkey and speaks into it until its first text arrives.
  void speak_into_a_hotkey_dictation(const std::filesystem::path& speech) {
    ASSERT_NO_FATAL_FAILURE(start_and_speak(speech));
    ASSERT_TRUE(corvel::testing::eventually([&] { return !session().text.empty(); }, 20s));
  }

  // Escape with `window` in front ends the dictation without `window` seeing that Escape; once
  // the dictation is over, Escape is the window's again.
  void expect_escape_ends_it_unseen(Receiver& window) {
    const std::size_t from = window.mark();
    xdotool_key("Escape");
    EXPECT_TRUE(corvel::testing::eventually([&] { return session().is_idle(); }, 10s))
        << "Escape did not end the dictation";
    xdotool_key("a");
    EXPECT_TRUE(window.wait_line(from, [](const std::string& line) { return line == "key a"; }));
    EXPECT_FALSE(window.saw(from, "key Escape"));
    const std::size_t after = window.mark();
    xdotool_key("Escape");
    EXPECT_TRUE(window.wait_line(after, [](const std::string& line) { return line == "key Escape"; }));
  }

  test::TempFolder root_;
  support::Paths paths_ = support::Paths::under(root_.path());
  test::StandinScript script_{root_.path() / "script.json"};
  shell::HeadlessShell shell_;
  std::shared_ptr<DictationManager> manager_ = std::make_shared<DictationManager>();
  std::shared_ptr<service::ServiceManager> service_ =
      std::make_shared<service::ServiceManager>(root_.path() / "pid", test::fast_timing());
  FlowContext context_;
};

TEST_F(HotkeyDictation, SpeechArrivesInTheFrontApplicationAndEscapeCancelsUnseen) {
  const auto speech = testing::speech_with_pauses("Please write this down.", root_.path());
  beside_main_loop([&] {
    Receiver receiver("CorvelDictationTarget");
    ASSERT_EQ(receiver.ask("clip-text the user's own text"), "ok");
    receiver.focus();
    install_hotkey();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_NO_FATAL_FAILURE(speak_into_a_hotkey_dictation(speech));
    EXPECT_EQ(session().target_app, "CorvelDictationTarget");

    xdotool_key("Control_R");
    ASSERT_TRUE(corvel::testing::eventually([&] { return session().is_countdown; }, 30s));
    const std::string text = session().pending_text.value_or("");
    EXPECT_NE(text.find("Dictated by hotkey."), std::string::npos) << text;
    std::this_thread::sleep_for(3s);  // the overlay page counts down, then confirms
    ASSERT_TRUE(manager_->auto_inject(shell_).ok());
    EXPECT_TRUE(receiver.wait_text(text));
    EXPECT_EQ(receiver.ask("read-clip"), "clip-text the user's own text");

    // A second dictation, cancelled with Escape: the client sees neither the Escape nor text.
    xdotool_key("Control_R");
    ASSERT_TRUE(corvel::testing::eventually([&] { return session().is_active; }, 10s));
    expect_escape_ends_it_unseen(receiver);
  });
  const auto cancelled = shell_.events(kStatusEvent);
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.back().payload["message"], "Dictation cancelled");
}

// Copy mode says "Esc close" while the keyboard stays with the window the user went to: Escape
// closes it without reaching that window, and afterwards Escape is the window's again.
TEST_F(HotkeyDictation, EscapeClosesCopyModeUnseenByTheWindowInFront) {
  const auto speech = testing::speech_with_pauses("Please write this down.", root_.path());
  context_.settings.review_countdown->set(false);  // copy mode as soon as the text is ready
  beside_main_loop([&] {
    Receiver target("CorvelCopyModeTarget");
    Receiver other("CorvelCopyModeOther");
    target.focus();
    install_hotkey();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_NO_FATAL_FAILURE(speak_into_a_hotkey_dictation(speech));
    other.focus();  // the user went elsewhere meanwhile
    xdotool_key("Control_R");
    ASSERT_TRUE(corvel::testing::eventually([&] { return session().is_copy_mode; }, 30s));

    expect_escape_ends_it_unseen(other);
  });
}

// The unscripted stand-in fails every recognition: the dictation by hotkey shows the core's text
// for the countdown, the client receives nothing, and the speech is kept as a record with its
// audio and the reason, auto-save off as it is by default.
TEST_F(HotkeyDictation, AFailedTranscriptionShowsTheCoresTextAndKeepsTheSpeech) {
  script_.write(Json::object());
  const auto speech = testing::speech_with_pauses("Please write this down.", root_.path());
  beside_main_loop([&] {
    Receiver receiver("CorvelDictationTarget");
    receiver.focus();
    install_hotkey();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(start_and_speak(speech));
    ASSERT_TRUE(corvel::testing::eventually([&] {
      for (const auto& e : shell_.events(streaming::kStatusEvent))
        if (e.payload["error"].is_string()) return true;
      return false;
    }, 60s)) << "the live loop reports the failed transcription";
    const std::size_t from = receiver.mark();
    xdotool_key("Control_R");
    ASSERT_TRUE(corvel::testing::eventually([&] { return session().is_countdown; }, 30s));
    ASSERT_TRUE(manager_->auto_inject(shell_).ok());
    EXPECT_FALSE(receiver.wait_line(from, [](const std::string& line) { return line.starts_with("text "); }, 1s))
        << "nothing is pasted";
  });
  const auto results = shell_.events(kResultEvent);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].payload["text"], "");
  const std::string shown = results[0].payload.value("error", "");
  EXPECT_NE(shown.find("501"), std::string::npos) << results[0].payload;
  const auto records = context_.history->list_records();
  ASSERT_TRUE(records.ok() && records->size() == 1u);
  EXPECT_EQ(records->at(0).transcription_error, shown);
  const auto full = context_.history->get_record(records->at(0).id);
  ASSERT_TRUE(full.ok() && full->has_value());
  EXPECT_TRUE(std::filesystem::exists((*full)->record.audio_path)) << "the speech is kept";
  if ((*full)->record.status == "processing") {
    EXPECT_TRUE(shell_.wait_for_event(streaming::kTailCompleteEvent, 30s).has_value());
  }
}

// Two windows of one application, the second in front, and a file manager's copy on the
// clipboard: the text goes to the second window, and the copied file comes back in every form.
TEST_F(HotkeyDictation, TheTextGoesToTheWindowInFrontAndACopiedFileComesBack) {
  const auto speech = testing::speech_with_pauses("Please write this down.", root_.path());
  context_.settings.review_countdown->set(false);  // pasted as soon as it is ready
  beside_main_loop([&] {
    Receiver first("CorvelTwinTerminal");
    Receiver second("CorvelTwinTerminal");
    ASSERT_EQ(first.ask("clip-files /home/user/Report.pdf"), "ok");
    second.focus();
    install_hotkey();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_NO_FATAL_FAILURE(speak_into_a_hotkey_dictation(speech));
    xdotool_key("Control_R");
    ASSERT_TRUE(corvel::testing::eventually([&] { return session().is_idle(); }, 30s));
    const auto dictated = [](const std::string& line) {
      return line.starts_with("text ") && line.find("Dictated by hotkey.") != std::string::npos;
    };
    EXPECT_TRUE(second.wait_line(0, dictated)) << "the window in front received nothing";
    EXPECT_FALSE(first.wait_line(0, dictated, 500ms)) << "the other window of its application did";
    EXPECT_EQ(second.ask("read-clip"),
              "clip-forms UTF8_STRING=/home/user/Report.pdf|image/png=PNG-OF-Report.pdf|"
              "text/uri-list=file:///home/user/Report.pdf|"
              "x-special/gnome-copied-files=copy\\nfile:///home/user/Report.pdf");
  });
}

}  // namespace
}  // namespace corvel::dictation
