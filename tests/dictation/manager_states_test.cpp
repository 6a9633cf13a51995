// The dictation session's states on the headless shell with a desktop of the test's own: every
// operation in every state, and the races between presses, the overlay's countdown and Escape.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "dictation/dictation_manager.h"
#include "dictation/fake_desktop.h"
#include "recorder/log_capture.h"
#include "shell/headless_shell.h"
#include "streaming/streaming_manager.h"
#include "text_injector/text_injector.h"

namespace corvel::dictation {
namespace {

using namespace std::chrono_literals;
using testing::FakeDesktop;

// The flags that are set, in a fixed order: "" is Idle.
std::string flags(const DictationSession& s) {
  std::string out;
  // Names are joined in the order of the calls below, so the expected strings in the tables depend
  // on that order: a session with countdown and copy mode both set reads "countdown+copy", not
  // "copy+countdown".
  const auto add = [&](bool set, const char* name) {
    if (!set) return;
    if (!out.empty()) out += "+";
    out += name;
  };
  add(s.is_active, "recording");
  add(s.is_processing, "processing");
  add(s.is_countdown, "countdown");
  add(s.is_copy_mode, "copy");
  add(s.is_pasting, "pasting");
  return out;
}

// One manager on a fake desktop and a headless shell, with helpers that reach each state by
// calling the manager's own operations instead of setting flags. A test that changes the front
// window or makes pastes fail does so through desktop_, which the manager shares.
class Manager : public ::testing::Test {
 protected:
  // The session is copied under its lock, and the lock is released when the statement ends.
  // Callers therefore hold a snapshot that a later operation does not change, and must call again
  // to see its effect.
  DictationSession session() { return *manager_.session()->lock(); }
  std::string state() { return flags(session()); }
  // The ticket of the dictation current at this moment. A test about a dictation that has since
  // ended must read it before the cancel or the next start.
  Ticket ticket() { return session().generation; }
  std::size_t count(const char* event) { return shell_.events(event).size(); }
  // The overlay is kept between dictations, hidden.
  bool overlay_open() {
    // A window that was never created counts as closed, so this also works before the first start.
    const auto window = shell_.window(kOverlayLabel);
    return window && window->visible;
  }

  // A failed ASSERT in a helper returns from that helper only; the calling test is marked as
  // failed but runs on.
  void to_recording() { ASSERT_TRUE(manager_.start(shell_, streaming_).ok()); }
  void to_processing() {
    to_recording();
    ASSERT_TRUE(manager_.stop().ok());
  }
  void to_countdown(const std::string& text = "Hello there.") {
    to_processing();
    // The ticket is read after the stop, so the request belongs to the dictation being finished.
    // The second field asks for pasting at once and the third for a copy to the clipboard; here
    // neither is wanted.
    manager_.enter_countdown(shell_, CountdownRequest{text, false, false, ticket(), true});
  }
  void to_copy_mode() {
    to_countdown();
    // The dictation started with Editor in front, so Browser in front at the moment of pasting is
    // a switch, and auto_inject shows the text in copy mode instead of pasting it. Browser is
    // still in front when the helper returns.
    desktop_->set_front("Browser");
    ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  }
  void enter(const std::string& from) {
    if (from == "recording") to_recording();
    if (from == "processing") to_processing();
    if (from == "countdown") to_countdown();
    if (from == "copy") to_copy_mode();
    desktop_->set_front("Editor");
    shell_.clear_records();
  }

  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  shell::HeadlessShell shell_;
  // Members are built in the order of their declaration, so desktop_ has to stay above the manager
  // that receives it.
  DictationManager manager_{desktop_, ManagerTiming{0ms}};
  DictationManager::StreamingLock streaming_;  // no real-time manager: nothing records
};

struct Operation {
  const char* name;
  // Returns the error text, or "" both for success and for operations that report nothing, so a
  // single comparison serves all of them.
  std::function<std::string(Manager&, DictationManager&, shell::HeadlessShell&, FakeDesktop&)> run;
};

std::string result(const Result<void>& done) { return done ? "" : done.error(); }
template <class T>
std::string result(const Result<T>& done) { return done ? "" : done.error(); }

// Ten operations from five states make fifty cases, each on its own desktop, shell and manager;
// the fixture's members are not used. A new state or operation needs its rows added by hand, as
// nothing checks that the table is complete.
TEST_F(Manager, EveryOperationInEveryState) {
  const std::map<std::string, Operation> operations{
      {"start", {"start", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop&) {
         DictationManager::StreamingLock none;
         return result(m.start(app, none));
       }}},
      {"stop", {"stop", [](Manager&, DictationManager& m, shell::HeadlessShell&, FakeDesktop&) {
         return result(m.stop());
       }}},
      {"set_processing(false)",
       {"", [](Manager&, DictationManager& m, shell::HeadlessShell&, FakeDesktop&) {
          m.set_processing(false);
          return std::string();
        }}},
      {"countdown", {"", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop&) {
         // This form carries no ticket, so it is accepted in every state, even Idle. It sets the
         // countdown flag and leaves the others as they were: from "recording" the result is
         // "recording+countdown".
         m.enter_countdown(app, "Final text.", false, false);
         return std::string();
       }}},
      {"skip", {"", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop&) {
         m.enter_countdown(app, "Final text.", true, false);
         return std::string();
       }}},
      {"skip switched",
       {"", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop& d) {
          // The front window changes only here, after the setup, so the operation itself meets the
          // switch. From "recording" the target is Editor, Browser is in front, nothing is pasted
          // and the state becomes "recording+copy"; from "countdown" the countdown flag goes and
          // "copy" alone remains.
          d.set_front("Browser");
          m.enter_countdown(app, "Final text.", true, false);
          return std::string();
        }}},
      {"auto_inject", {"", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop&) {
         return result(m.auto_inject(app));
       }}},
      {"cancel", {"", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop&) {
         m.cancel(app);
         return std::string();
       }}},
      {"reset", {"", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop&) {
         m.reset_and_close(app);
         return std::string();
       }}},
      {"update", {"", [](Manager&, DictationManager& m, shell::HeadlessShell& app, FakeDesktop&) {
         m.on_transcription_update(app, "live words");
         return std::string();
       }}},
  };
  const char* kActive = "Dictation already active";
  const char* kNotActive = "Dictation not active";
  const char* kNoCountdown = "Not in countdown mode";
  // States are written as flags() prints them, with "" for Idle. The last column is the complete
  // list of texts pasted in the case, so an empty list claims that nothing was pasted at all.
  const struct {
    const char* from;
    const char* operation;
    const char* to;
    const char* error;
    std::vector<std::string> pasted;
  } cases[] = {
      {"", "start", "recording", "", {}},
      {"recording", "start", "recording", kActive, {}},
      {"processing", "start", "processing", kActive, {}},
      {"countdown", "start", "countdown", kActive, {}},
      {"copy", "start", "copy", kActive, {}},
      {"", "stop", "", kNotActive, {}},
      {"recording", "stop", "processing", "", {}},
      {"processing", "stop", "processing", kNotActive, {}},
      {"countdown", "stop", "countdown", kNotActive, {}},
      {"copy", "stop", "copy", kNotActive, {}},
      {"", "set_processing(false)", "", "", {}},
      {"recording", "set_processing(false)", "recording", "", {}},
      {"processing", "set_processing(false)", "", "", {}},
      {"countdown", "set_processing(false)", "countdown", "", {}},
      {"copy", "set_processing(false)", "copy", "", {}},
      {"", "countdown", "countdown", "", {}},
      {"recording", "countdown", "recording+countdown", "", {}},
      {"processing", "countdown", "processing+countdown", "", {}},
      {"countdown", "countdown", "countdown", "", {}},
      {"copy", "countdown", "countdown+copy", "", {}},
      {"", "skip", "", "", {"Final text."}},
      {"recording", "skip", "", "", {"Final text."}},
      {"processing", "skip", "", "", {"Final text."}},
      {"countdown", "skip", "", "", {"Final text."}},
      {"copy", "skip", "", "", {"Final text."}},
      {"", "skip switched", "", "", {"Final text."}},  // no target: never a switch
      {"recording", "skip switched", "recording+copy", "", {}},
      {"processing", "skip switched", "processing+copy", "", {}},
      {"countdown", "skip switched", "copy", "", {}},
      {"copy", "skip switched", "copy", "", {}},
      {"", "auto_inject", "", kNoCountdown, {}},
      {"recording", "auto_inject", "recording", kNoCountdown, {}},
      {"processing", "auto_inject", "processing", kNoCountdown, {}},
      {"countdown", "auto_inject", "", "", {"Hello there."}},
      {"copy", "auto_inject", "copy", kNoCountdown, {}},
      {"", "cancel", "", "", {}},
      {"recording", "cancel", "", "", {}},
      {"processing", "cancel", "", "", {}},
      {"countdown", "cancel", "", "", {}},
      {"copy", "cancel", "", "", {}},
      {"", "reset", "", "", {}},
      {"recording", "reset", "", "", {}},
      {"processing", "reset", "", "", {}},
      {"countdown", "reset", "", "", {}},
      {"copy", "reset", "", "", {}},
      {"", "update", "", "", {}},
      {"recording", "update", "recording", "", {}},
      {"processing", "update", "processing", "", {}},
      {"countdown", "update", "countdown", "", {}},
      {"copy", "update", "copy", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " from '" + c.from + "'");
    // Nothing is carried over between cases: pasted texts pile up in the desktop, and the manager
    // keeps its state and generation.
    auto desktop = std::make_shared<FakeDesktop>();
    shell::HeadlessShell app;
    DictationManager manager(desktop, ManagerTiming{0ms});
    {
      // Bring a fresh manager into the state through the operations themselves.
      DictationManager::StreamingLock streaming;
      const std::string from = c.from;
      // The steps add up. "recording" takes only this one, "processing" also the stop, "countdown"
      // also the request, and "copy" goes through all of them and then a paste attempt with
      // another application in front.
      if (from != "") {
        ASSERT_TRUE(manager.start(app, streaming).ok());
      }
      if (from != "" && from != "recording") {
        ASSERT_TRUE(manager.stop().ok());
      }
      if (from == "countdown" || from == "copy") {
        // The generation is copied in a statement of its own, so the session's lock is already
        // released when enter_countdown is called.
        const Ticket current = manager.session()->lock()->generation;
        manager.enter_countdown(app, CountdownRequest{"Hello there.", false, false, current, true});
      }
      if (from == "copy") {
        desktop->set_front("Browser");
        ASSERT_TRUE(manager.auto_inject(app).ok());
        // With Editor in front again, the switch needed to reach copy mode does not leak into the
        // operation: "skip" from "copy" must paste, and only "skip switched" may find another
        // application.
        desktop->set_front("Editor");
      }
      // Without this check a setup that stopped short would test a different transition from the
      // one named in the trace.
      ASSERT_EQ(flags(*manager.session()->lock()), from);
    }
    // Drops the events of the setup, so the counts below are those of the operation alone.
    app.clear_records();
    const std::string error = operations.at(c.operation).run(*this, manager, app, *desktop);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(flags(*manager.session()->lock()), c.to);
    EXPECT_EQ(desktop->pasted(), c.pasted);
    const std::string to = c.to;
    const std::string operation = c.operation, from = c.from;
    // The overlay lives with the session, except where nothing opened it (a countdown out of
    // Idle) or the flow goes on at once (processing cleared).
    const bool overlay = (!to.empty() && (from != "" || operation == "start")) ||
                         (from == "processing" && operation == "set_processing(false)");
    // Examples of the rule: "countdown" from Idle ends with a flag set but no overlay, as no start
    // opened one, while set_processing(false) from "processing" ends in Idle with the overlay
    // still visible. A window that does not exist counts as hidden.
    const auto window = app.window(kOverlayLabel);
    EXPECT_EQ(window && window->visible, overlay);
    if (operation == "update") {
      // Live text is announced only while recording. In the other states the update is dropped
      // without an error and without a change of state.
      EXPECT_EQ(app.events("dictation-text-update").size(), to == "recording" ? 1u : 0u);
    }
    if (operation == "cancel") {
      const auto statuses = app.events(kStatusEvent);
      if (std::string(c.from).empty()) {
        EXPECT_TRUE(statuses.empty());
      } else {
        // The order matters: the status without a message comes first and the notice second, so
        // the notice is the last thing the page is told. The count is asserted because the next
        // lines index into the list.
        ASSERT_EQ(statuses.size(), 2u);
        EXPECT_EQ(statuses[0].payload["message"], nullptr);
        EXPECT_EQ(statuses[1].payload["message"], "Dictation cancelled");
      }
    }
  }
}

// The overlay never takes the focus, so nothing is re-activated at the start.
TEST_F(Manager, StartNamesTheFrontApplicationAndLeavesItTheFocus) {
  to_recording();
  EXPECT_EQ(session().target_app, "Editor");
  EXPECT_TRUE(desktop_->activated().empty());
  const auto window = shell_.window(kOverlayLabel);
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->options.page, "dictation.html");
  EXPECT_EQ(window->options.width, 320);
  EXPECT_EQ(window->options.height, 88);
  EXPECT_FALSE(window->options.decorations);
  EXPECT_FALSE(window->options.resizable);
  EXPECT_TRUE(window->options.always_on_top);
  EXPECT_TRUE(window->options.skip_taskbar);
  EXPECT_FALSE(window->focused) << "the text goes to the application in front";
  const auto status = shell_.events(kStatusEvent);
  ASSERT_EQ(status.size(), 1u);
  // The whole payload is compared, so an extra or missing key fails as well, and the message has
  // to be present as null.
  EXPECT_EQ(status[0].payload, (Json{{"isActive", true}, {"targetApp", "Editor"}, {"message", nullptr}}));
}

// Two terminals: the text goes back to the one the dictation started in, and the other one in
// front is a switch of application like any other.
TEST_F(Manager, TheTargetIsTheWindowNotItsApplication) {
  desktop_->set_front("Terminal", 1);
  to_countdown();
  desktop_->set_front("Terminal", 2);
  ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  EXPECT_TRUE(desktop_->pasted().empty());
  EXPECT_EQ(state(), "copy");
  // Both windows carry the same application name, so only the window number, 2 against the
  // target's 1, can have caused copy mode.
  EXPECT_EQ(shell_.events(kCopyModeEvent).back().payload["currentApp"], "Terminal");
  // Copy mode still counts as an active dictation, and the next start would be refused without
  // this.
  manager_.reset_and_close(shell_);

  desktop_->set_front("Terminal", 1);
  to_countdown();
  desktop_->set_front(std::string(text_injector::kOwnAppName), 3);
  ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  EXPECT_EQ(desktop_->pasted(), std::vector<std::string>{"Hello there."});
  // The list covers the whole test, so it also shows that the first half activated nothing. In the
  // second half window 3 belongs to the application itself, which is no switch, and window 1 is
  // brought back before the paste.
  EXPECT_EQ(desktop_->activated_windows(), std::vector<unsigned long>{1});
}

// The page stays loaded: the next dictation shows the same window, small again.
TEST_F(Manager, TheOverlayIsHiddenBetweenDictationsAndShownSmallAgain) {
  to_countdown();
  manager_.reset_and_close(shell_);
  ASSERT_TRUE(shell_.window(kOverlayLabel).has_value());
  EXPECT_FALSE(overlay_open());
  to_recording();
  EXPECT_TRUE(overlay_open());
  // The countdown had enlarged the window to 340 by 280, so these sizes show that the start sets
  // them again instead of relying on the creation.
  EXPECT_EQ(shell_.window(kOverlayLabel)->options.width, 320);
  EXPECT_EQ(shell_.window(kOverlayLabel)->options.height, 88);
  std::size_t creations = 0;
  // The comparison adds 1 for each "create". The records were not cleared, so the total covers
  // both dictations.
  for (const auto& operation : shell_.window_operations()) creations += operation.operation == "create";
  EXPECT_EQ(creations, 1u);
  // Only the first of the two dictations has been stopped, hence one and not two.
  EXPECT_EQ(desktop_->remembered(), 1) << "the clipboard is read once the recording stops";
}

TEST_F(Manager, StartFailuresChangeNothing) {
  desktop_->set_trusted(false);
  // The permission is checked before anything is touched: the session stays Idle, no overlay is
  // shown and no event is sent.
  EXPECT_EQ(manager_.start(shell_, streaming_).error(), "ACCESSIBILITY_DENIED");
  EXPECT_EQ(state(), "");
  EXPECT_FALSE(overlay_open());
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(Manager, WithoutAFrontApplicationNothingIsReactivatedAndCopyModeNeverComes) {
  desktop_->set_front(std::nullopt);
  to_countdown();
  EXPECT_TRUE(desktop_->activated().empty());
  // No target was recorded at the start, so there is nothing to compare Browser with, and the text
  // goes to whatever is in front.
  desktop_->set_front("Browser");
  ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  EXPECT_EQ(desktop_->pasted(), std::vector<std::string>{"Hello there."});
  EXPECT_EQ(state(), "");
}

TEST_F(Manager, TheApplicationsOwnWindowInFrontIsNoSwitch) {
  to_countdown();
  desktop_->set_front("Corvelion");
  ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  EXPECT_EQ(desktop_->pasted(), std::vector<std::string>{"Hello there."});
  // The application's own window does not replace the target: Editor is activated again, and the
  // paste goes there.
  EXPECT_EQ(desktop_->activated().back(), "Editor");
}

TEST_F(Manager, CountdownCopiesWhenAskedEnlargesTheOverlayAndAnnouncesTheText) {
  to_processing();
  // Clearing here makes the first result event below the one of this countdown.
  shell_.clear_records();
  manager_.enter_countdown(shell_, CountdownRequest{"Done.", false, true, ticket(), true});
  EXPECT_EQ(desktop_->copied(), std::vector<std::string>{"Done."});
  EXPECT_EQ(shell_.events(kResultEvent).at(0).payload, (Json{{"text", "Done."}, {"countdownSecs", 3}}));
  EXPECT_EQ(shell_.window(kOverlayLabel)->options.width, 340);
  EXPECT_EQ(shell_.window(kOverlayLabel)->options.height, 280);
  EXPECT_EQ(state(), "countdown");
}

TEST_F(Manager, AnEmptyCountdownClosesWithoutPasting) {
  to_countdown("");
  EXPECT_EQ(shell_.events(kResultEvent).back().payload["text"], "");
  // An empty text still goes through the countdown and is announced. Confirming it succeeds,
  // pastes nothing and ends the dictation, which is why the second call below is refused.
  ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  EXPECT_TRUE(desktop_->pasted().empty());
  EXPECT_FALSE(overlay_open());
  EXPECT_EQ(manager_.auto_inject(shell_).error(), "Not in countdown mode");
}

TEST_F(Manager, CopyModeLeavesTheTextOnTheClipboardAndNamesBothApplications) {
  to_countdown();
  desktop_->set_front("Browser");
  shell_.clear_records();
  ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  // The countdown was entered without asking for a copy, so this entry comes from copy mode
  // itself.
  EXPECT_EQ(desktop_->copied(), std::vector<std::string>{"Hello there."});
  EXPECT_TRUE(desktop_->pasted().empty());
  EXPECT_EQ(shell_.events(kCopyModeEvent).at(0).payload,
            (Json{{"text", "Hello there."}, {"targetApp", "Editor"}, {"currentApp", "Browser"}}));
  EXPECT_TRUE(overlay_open());
}

// Pasting at once and pasting when the countdown ends: a paste that did not arrive is no success.
// The text stays on the clipboard, copy mode shows it with the reason, and the log says so.
TEST_F(Manager, APasteThatDidNotArriveEndsInCopyModeWithItsReason) {
  const std::string reason(text_injector::kTextNotTaken);
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "pasted at once" : "pasted when the countdown ends");
    // A new capture in each round keeps the count of one log line below true for both rounds.
    recorder::testing::LogCapture log;
    desktop_->fail_pastes(reason);
    to_processing();
    manager_.enter_countdown(shell_, CountdownRequest{"Not lost.", skip, false, ticket(), true});
    if (!skip) {
      ASSERT_TRUE(manager_.auto_inject(shell_).ok());
    }
    EXPECT_EQ(state(), "copy");
    EXPECT_TRUE(overlay_open());
    EXPECT_EQ(desktop_->copied().back(), "Not lost.");
    // Target and current application are the same here, so this copy mode does not come from a
    // switch. The "error" key tells the two apart; the payload after a switch has none.
    EXPECT_EQ(shell_.events(kCopyModeEvent).back().payload,
              (Json{{"text", "Not lost."}, {"targetApp", "Editor"}, {"currentApp", "Editor"}, {"error", reason}}));
    EXPECT_EQ(log.lines_containing("Failed to inject dictation text: " + reason).size(), 1u);
    EXPECT_TRUE(log.lines_containing("Auto-injected").empty());
    // Returns to Idle, since the second round starts a new dictation on the same manager.
    manager_.cancel(shell_);
  }
}

TEST_F(Manager, StatusReadsTheFlagsAndTheTimeSinceTheStart) {
  const Json before = to_json(manager_.get_status());
  EXPECT_EQ(before, (Json{{"isActive", false}, {"isCountdown", false}, {"isCopyMode", false},
                          {"isProcessing", false}, {"targetApp", nullptr}, {"duration", 0.0f},
                          {"hasPermission", true}, {"text", ""}, {"pendingText", nullptr}}));
  to_recording();
  // Gives the clock time to move on, so that the duration is above zero.
  std::this_thread::sleep_for(20ms);
  const auto status = manager_.get_status();
  EXPECT_TRUE(status.is_active);
  EXPECT_EQ(status.target_app, "Editor");
  EXPECT_GT(status.duration, 0.0f);
}

TEST_F(Manager, ASecondStartAtTheSameMomentFindsTheFirstActive) {
  // Each start waits at its trust check until the other has reached it too, or 300 ms: two
  // starts that were not serialised both pass the check for an idle session.
  std::mutex mutex;
  std::condition_variable arrived;
  int at_check = 0;
  desktop_->on_trust_check = [&] {
    std::unique_lock lock(mutex);
    ++at_check;
    arrived.notify_all();
    // When starts are serialised, the second cannot arrive during this wait; it then runs out
    // after 300 ms and the test goes on.
    arrived.wait_for(lock, 300ms, [&] { return at_check >= 2; });
  };
  std::atomic<int> started{0};
  // Each thread writes only its own slot, and both are read after the joins, so no lock is needed.
  std::vector<std::string> errors(2);
  std::thread first([&] {
    DictationManager::StreamingLock none;
    auto done = manager_.start(shell_, none);
    started += done.ok();
    if (!done) errors[0] = done.error();
  });
  std::thread second([&] {
    DictationManager::StreamingLock none;
    auto done = manager_.start(shell_, none);
    started += done.ok();
    if (!done) errors[1] = done.error();
  });
  first.join();
  second.join();
  EXPECT_EQ(started.load(), 1);
  // Which thread loses is left open. One slot stays empty, so the joined text is exactly one
  // refusal.
  EXPECT_EQ(errors[0] + errors[1], "Dictation already active");
  std::size_t creations = 0;
  for (const auto& operation : shell_.window_operations()) creations += operation.operation == "create";
  EXPECT_EQ(creations, 1u);
}

TEST_F(Manager, ASecondPressAndTheEndOfTheCountdownPasteOnce) {
  to_countdown();
  // The first caller brings the target back and waits there until the second one has
  // returned (or 300 ms): both then paste unless the countdown was taken once.
  std::mutex mutex;
  std::condition_variable changed;
  bool second_done = false;
  int activations = 0;
  desktop_->on_activate = [&] {
    std::unique_lock lock(mutex);
    // Only the first activation waits. The wait releases the mutex, so the test's thread can read
    // the counter and set the flag meanwhile.
    if (++activations == 1) changed.wait_for(lock, 300ms, [&] { return second_done; });
  };
  std::string first_error, second_error;
  std::thread press([&] { first_error = result(manager_.auto_inject(shell_)); });
  // Holds the second call back until the first is inside its activation, past the point where it
  // took the countdown. Otherwise the order of the two calls, and with it which one gets the
  // error, would be left to chance.
  while (true) {
    std::lock_guard lock(mutex);
    if (activations >= 1) break;
  }
  second_error = result(manager_.auto_inject(shell_));
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so the change cannot fall between the waiter's check of the flag and
    // its going to sleep.
    second_done = true;
  }
  changed.notify_all();
  press.join();
  EXPECT_EQ(desktop_->pasted(), std::vector<std::string>{"Hello there."});
  EXPECT_EQ(first_error, "");
  EXPECT_EQ(second_error, "Not in countdown mode");
  EXPECT_EQ(state(), "");
}

TEST_F(Manager, EscapeWhileTheTargetComesBackPastesNothing) {
  to_countdown();
  // The cancel falls between taking the countdown and pasting, so the manager has to look at the
  // session again once the target is back. The call still reports success, because a cancelled
  // paste is no failure.
  desktop_->on_activate = [&] { manager_.cancel(shell_); };
  ASSERT_TRUE(manager_.auto_inject(shell_).ok());
  EXPECT_TRUE(desktop_->pasted().empty());
  EXPECT_EQ(state(), "");
}

TEST_F(Manager, ACancelledDictationsTextIsNeverShownOrPasted) {
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "paste at once" : "review countdown");
    to_processing();
    // Read before the cancel, as the refining step would still hold it when its text is ready.
    const Ticket finishing = ticket();
    manager_.cancel(shell_);  // Escape while the text is refined
    shell_.clear_records();
    // The copy is requested too, so the empty clipboard list below shows that a late request is
    // dropped before any of its effects.
    manager_.enter_countdown(shell_, CountdownRequest{"Secret.", skip, true, finishing, true});
    EXPECT_TRUE(desktop_->pasted().empty());
    EXPECT_TRUE(desktop_->copied().empty());
    EXPECT_TRUE(shell_.events(kResultEvent).empty());
    EXPECT_EQ(state(), "");
    EXPECT_FALSE(overlay_open());
  }
}

TEST_F(Manager, AFinishOfAnEarlierDictationLeavesTheNextOneAlone) {
  to_processing();
  const Ticket earlier = ticket();
  manager_.cancel(shell_);
  to_recording();
  // Pasting at once is the most telling request here: if the old ticket were accepted, "Old."
  // would be pasted and the new recording would end in Idle with its overlay hidden.
  manager_.enter_countdown(shell_, CountdownRequest{"Old.", true, false, earlier, true});
  EXPECT_EQ(state(), "recording");
  EXPECT_TRUE(overlay_open());
  EXPECT_TRUE(desktop_->pasted().empty());
}

// Copy mode shows "Esc close" while the keyboard stays with another window: only the grab can
// bring that Escape to the dictation.
TEST_F(Manager, EscapeStaysWithTheDictationUntilItEnds) {
  const struct {
    const char* name;
    bool switched;  // the user went to another window meanwhile: copy mode
  } cases[] = {{"pasted", false}, {"copy mode, then closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop is shared by both rounds, so each sets its own target before starting.
    desktop_->set_front("Editor");
    to_recording();
    desktop_->set_dictation_active(true);  // as the hotkey's start sets it
    ASSERT_TRUE(manager_.stop().ok());
    manager_.enter_countdown(shell_, CountdownRequest{"Text.", false, false, ticket(), true});
    EXPECT_TRUE(desktop_->dictation_active()) << "an Escape in the countdown must not reach the target";
    if (c.switched) desktop_->set_front("Browser");
    // Without a switch this pastes and ends the dictation, which gives Escape back. After a switch
    // the dictation lives on in copy mode, and Escape is given back only by the cancel.
    ASSERT_TRUE(manager_.auto_inject(shell_).ok());
    if (c.switched) {
      ASSERT_EQ(state(), "copy");
      EXPECT_TRUE(desktop_->dictation_active()) << "copy mode gave Escape away";
      manager_.cancel(shell_);
    }
    EXPECT_EQ(state(), "");
    EXPECT_FALSE(desktop_->dictation_active());
  }
}

TEST_F(Manager, TheEnlargedOverlayStaysInsideTheWorkArea) {
  const struct {
    const char* name;
    shell::MonitorGeometry monitor;
    // Left edges centre the 320 wide overlay: (1920 - 320) / 2 = 800, and 1920 + (1280 - 320) / 2
    // = 2400 on the second monitor. Enlarged to 280 high, the first would end at 845 + 280 = 1125,
    // below the work area's end at 32 + 1048 = 1080, so it moves up to 800.
    std::pair<int, int> created, enlarged;
  } cases[] = {
      {"1920 x 1080 with a top panel", {0, 0, 1920, 1080, 0, 32, 1920, 1048, 1.0}, {800, 845}, {800, 800}},
      {"1440 x 900 with a bottom panel", {0, 0, 1440, 900, 0, 0, 1440, 860, 1.0}, {560, 695}, {560, 580}},
      {"a second monitor at the right", {1920, 0, 1280, 1024, 1920, 0, 1280, 1024, 1.0}, {2400, 798}, {2400, 744}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::HeadlessShell app;
    app.set_monitor(c.monitor);
    DictationManager manager(desktop_, ManagerTiming{0ms});
    DictationManager::StreamingLock none;
    ASSERT_TRUE(manager.start(app, none).ok());
    EXPECT_EQ(app.window(kOverlayLabel)->options.position, c.created);
    ASSERT_TRUE(manager.stop().ok());
    manager.enter_countdown(app, "Some text.", false, false);
    const auto window = app.window(kOverlayLabel);
    // Only the top edge moves. The left edge keeps its value although the window grows from 320 to
    // 340 wide.
    EXPECT_EQ(window->options.position, c.enlarged);
    const int bottom = window->options.position->second + window->options.height;
    // The limit is the work area and not the monitor: with the bottom panel 580 + 280 = 860,
    // although the screen itself reaches 900.
    EXPECT_LE(bottom, c.monitor.work_y + c.monitor.work_height);
  }
}

}  // namespace
}  // namespace corvel::dictation
