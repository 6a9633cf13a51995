#pragma once
// The one dictation session of the process and the operations that move it between its states:
// Idle, Recording (is_active), Processing (is_processing), Countdown (is_countdown), Copy mode
// (is_copy_mode), and the short Pasting step in which the final text goes to the front
// application. The manager opens and closes the overlay, pastes or leaves the text on the
// clipboard, and tells the overlay page what to show. It does not record: the dictation flow
// drives the real-time recording around it.
//
// Every operation may be called on any worker thread; the session lock is held only to read or
// write fields, never across a pause, a window, clipboard or paste operation, or an emission.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dictation/desktop.h"
#include "dictation/dictation_events.h"
#include "dictation/dictation_session.h"
#include "dictation/overlay_window.h"
#include "runtime/guarded.h"
#include "shell/app_handle.h"
#include "streaming/local_loop.h"
#include "support/result.h"

namespace corvel::streaming {
class StreamingManager;
}

namespace corvel::dictation {

// The refusal of a start while a dictation runs.
inline constexpr const char* kAlreadyActive = "Dictation already active";

// The generation of the dictation an operation works for (DictationSession::generation).
using Ticket = std::uint64_t;

struct ManagerTiming {
  std::chrono::milliseconds activation_pause{50};  // around re-activating an application
};

// What the finishing flow hands the countdown.
struct CountdownRequest {
  std::string text;
  bool skip = false;       // paste at once instead of showing the review countdown
  bool auto_copy = false;  // also leave the text on the clipboard
  Ticket ticket = 0;       // the dictation being finished; a cancelled one is dropped
  bool clear_processing = false;  // the processing flag ends in the same step
  // Why `text` is empty when transcription failed: the countdown shows it, nothing is pasted.
  std::optional<std::string> failure = std::nullopt;
};

class DictationManager final : public streaming::LiveTextSink {
 public:
  explicit DictationManager(std::shared_ptr<Desktop> desktop = system_desktop(),
                            ManagerTiming timing = {});
  DictationManager(const DictationManager&) = delete;
  DictationManager& operator=(const DictationManager&) = delete;

  // The session object itself, not a copy.
  const SharedSession& session() const { return session_; }
  Desktop& desktop() { return *desktop_; }

  // Idle -> Recording. "ACCESSIBILITY_DENIED", "Dictation already active", "Recording already
  // in progress. Stop the current recording first.", or the overlay's failure. Starts are
  // serialised: of two at once, the second finds the first active. Returns the new dictation's
  // ticket. `streaming` is the application's streaming lock and manager.
  using StreamingLock = runtime::Guarded<std::unique_ptr<streaming::StreamingManager>>;
  Result<Ticket> start(shell::AppHandle& app, StreamingLock& streaming);
  // Recording -> Processing; "Dictation not active". Returns the dictation's ticket.
  Result<Ticket> stop();
  void set_processing(bool processing);
  // Processing (or any state) -> Countdown, or Pasting -> Idle / Copy mode when skipping.
  // Nothing happens when the ticket's dictation was cancelled or ended meanwhile.
  void enter_countdown(shell::AppHandle& app, const CountdownRequest& request);
  // Without a ticket: the current dictation, its processing flag left as it is.
  void enter_countdown(shell::AppHandle& app, const std::string& text, bool skip, bool auto_copy);
  // With `failure`, copy mode stands in for a paste that did not arrive and shows why.
  void enter_copy_mode(shell::AppHandle& app, const std::string& text,
                       const std::optional<std::string>& target,
                       const std::optional<std::string>& current, Ticket ticket,
                       const std::optional<std::string>& failure = std::nullopt);
  // Countdown -> Idle (pasted) or Copy mode; "Not in countdown mode". Only one caller can take
  // the countdown's paste: every later one gets the failure.
  Result<void> auto_inject(shell::AppHandle& app);
  // Any state but Idle -> Idle with "Dictation cancelled"; nothing in Idle.
  void cancel(shell::AppHandle& app);
  // Any state -> Idle: overlay closed, "dictation-status" inactive.
  void reset_and_close(shell::AppHandle& app);
  // (switched, current front application): another window than the target is in front (the
  // application's own windows aside), even one of the same application.
  std::pair<bool, std::optional<std::string>> check_target_app_switched(
      const std::optional<TargetWindow>& target);
  DictationStatus get_status();
  // The live text of the recording dictation, from the real-time loop.
  void on_transcription_update(shell::AppHandle& app, const std::string& text) override;

  // The dictation that `ticket` names is still the session's (not cancelled, not ended).
  bool is_current(Ticket ticket);

  // Held by a starter around the whole start of a dictation (the manager's start and the
  // recording's), and briefly by a finisher before it stops one, so that a stop never runs
  // between the two halves of a start.
  std::unique_lock<std::mutex> hold_starts() { return std::unique_lock(flow_start_mutex_); }

  // Builds the overlay hidden at start-up, so that the first dictation finds its page loaded.
  Result<void> prepare_overlay(shell::AppHandle& app) { return overlay_.prepare(app); }
  // A close request of the overlay, on the main thread: see OverlayWindow::make_again_after_close.
  void overlay_close_requested(shell::AppHandle& app) { overlay_.make_again_after_close(app); }

 private:
  // Pastes into the target unless the ticket's dictation was cancelled in the meantime, then
  // closes; a paste that did not arrive ends in copy mode with its reason instead.
  void paste_and_close(shell::AppHandle& app, const std::string& text,
                       const std::optional<TargetWindow>& target, Ticket ticket);
  // reset_and_close, only while the ticket's dictation is still the session's.
  void reset_and_close_if_current(shell::AppHandle& app, Ticket ticket);
  void reset_fields(DictationSession& session);
  void closed(shell::AppHandle& app);
  void pause();

  std::shared_ptr<Desktop> desktop_;
  ManagerTiming timing_;
  SharedSession session_;
  OverlayWindow overlay_;
  std::mutex start_mutex_;       // one start() at a time
  std::mutex flow_start_mutex_;  // see hold_starts()
};

}  // namespace corvel::dictation
