/*
 * Moves a single dictation from recording through processing and the countdown to a paste or copy
 * mode, then back to idle. The state is a set of flags in the shared session, and start() and
 * every reset raise its generation number. Steps run outside the lock carry the number as a ticket
 * and compare it before they act, so work for an ended dictation drops out. The usual order is
 * start(), stop(), enter_countdown(), then auto_inject() or the skip path, both of which lead to
 * paste_and_close() or enter_copy_mode().
 */
#include "dictation/dictation_manager.h"

#include <thread>

#include "streaming/streaming_events.h"
#include "streaming/streaming_manager.h"
#include "support/log.h"
#include "text_injector/text_injector.h"

namespace corvel::dictation {

namespace {

void emit_status(shell::AppHandle& app, DictationStatusEvent event) {
  app.emit(kStatusEvent, to_json(event));
}

}  // namespace

DictationManager::DictationManager(std::shared_ptr<Desktop> desktop, ManagerTiming timing)
    : desktop_(std::move(desktop)),
      timing_(timing),
      session_(std::make_shared<runtime::Guarded<DictationSession>>()) {}

void DictationManager::pause() { std::this_thread::sleep_for(timing_.activation_pause); }

// The answer is a snapshot, because the lock is released on return. Code that goes on to change
// fields compares the generation under the lock it writes with instead.
bool DictationManager::is_current(Ticket ticket) { return session_->lock()->generation == ticket; }

Result<Ticket> DictationManager::start(shell::AppHandle& app, StreamingLock& streaming) {
  // Two presses in quick succession: the second start waits here and then finds the first
  // dictation active, instead of both passing the check below.
  std::lock_guard one_start(start_mutex_);
  if (!desktop_->accessibility_trusted(false)) return fail("ACCESSIBILITY_DENIED");
  // Anything but idle refuses the start, including copy mode still open on the screen or a paste
  // under way.
  if (!session_->lock()->is_idle()) return fail(kAlreadyActive);
  {
    // The manager pointer may be null, which counts as no recording. The streaming lock is
    // released before the window and overlay calls below.
    auto manager = streaming.lock();
    if (*manager && (*manager)->get_status().is_recording) {
      return fail("Recording already in progress. Stop the current recording first.");
    }
  }
  // The overlay never takes the focus, so the window in front stays where the text goes.
  const std::optional<TargetWindow> front = desktop_->front_window();
  const std::optional<std::string> target = front ? front->name : std::nullopt;
  log::info(log::target::kDictation, "Starting dictation, target app: {}", target.value_or("None"));
  // The overlay comes up before any session field is touched, so a failure here leaves the session
  // idle with its generation unchanged and nothing to undo.
  if (auto shown = overlay_.show(app); !shown) return std::move(shown).take_error();
  Ticket ticket = 0;
  {
    auto session = session_->lock();
    session->is_active = true;
    session->text.clear();
    session->target_app = target;
    session->target_window = front;
    session->started_at = std::chrono::steady_clock::now();
    session->is_countdown = session->is_copy_mode = session->is_processing = false;
    session->is_pasting = false;
    session->pending_text.reset();
    // The ticket is the value after the increment. From a fresh session the first start returns 1;
    // a cancel moves the generation to 2, so work holding 1 is dropped, and the next start returns
    // 3.
    ticket = ++session->generation;
  }
  emit_status(app, {true, target, std::nullopt});
  return ticket;
}

Result<Ticket> DictationManager::stop() {
  Ticket ticket = 0;
  {
    auto session = session_->lock();
    if (!session->is_active) return fail("Dictation not active");
    // Both flags change under one lock. Were there a gap between them, is_idle() would be true for
    // a moment and another start could slip in.
    session->is_active = false;
    session->is_processing = true;
    log::info(log::target::kDictation,
              "Dictation recording stopped, entering processing phase, accumulated {} chars",
              session->text.size());
    // Stopping does not raise the generation, so this is the same ticket that start() returned.
    ticket = session->generation;
  }
  // Read while the text is being finished, so that a slow clipboard owner never holds up the
  // paste.
  desktop_->remember_clipboard();
  return ticket;
}

// No ticket is compared, so this acts on whatever dictation the session holds. Setting the flag
// also makes is_idle() false, which blocks a start. Work tied to one dictation clears it through
// CountdownRequest::clear_processing.
void DictationManager::set_processing(bool processing) {
  session_->lock()->is_processing = processing;
}

void DictationManager::enter_countdown(shell::AppHandle& app, const std::string& text, bool skip,
                                       bool auto_copy) {
  // The lock is released again before the other overload compares this number, so a cancel in
  // between still makes it drop the text.
  const Ticket current = session_->lock()->generation;
  enter_countdown(app, CountdownRequest{text, skip, auto_copy, current, false});
}

void DictationManager::enter_countdown(shell::AppHandle& app, const CountdownRequest& request) {
  {
    auto session = session_->lock();
    // The comparison and the state change share one lock: a cancel comes either before, and the
    // text is dropped here, or after, and the later ticket checks notice it.
    if (session->generation != request.ticket) {
      log::info(log::target::kDictation, "Dictation was cancelled, dropping its {} chars",
                request.text.size());
      return;
    }
    // Cleared in the same locked step that sets the next flag, so no reader sees the dictation
    // idle between processing and what follows.
    if (request.clear_processing) session->is_processing = false;
    if (request.skip) {
      session->is_pasting = true;
    } else {
      session->is_countdown = true;
      // auto_inject() picks the text up from here later. The skip path passes it along as an
      // argument and leaves this field alone.
      session->pending_text = request.text;
    }
  }
  // Done on both paths. A failed copy is only logged and the dictation goes on; an empty text
  // leaves the clipboard as it was.
  if (!request.text.empty() && request.auto_copy) {
    if (auto copied = desktop_->copy_to_clipboard(request.text); copied) {
      log::info(log::target::kDictation, "Copied {} chars to clipboard", request.text.size());
    } else {
      log::error(log::target::kDictation, "Failed to copy dictation text to clipboard: {}",
                 copied.error());
    }
  }
  // No timer runs here: the page receives the number of seconds, and the paste waits for a call to
  // auto_inject().
  if (!request.skip) {
    overlay_.enlarge(app);
    app.emit(kResultEvent,
             to_json(DictationResultEvent{request.text, kCountdownSecs, request.failure}));
    log::info(log::target::kDictation, "Entered countdown mode: {} chars, {}s", request.text.size(),
              kCountdownSecs);
    return;
  }
  log::info(log::target::kDictation, "Skipping countdown, injecting {} chars directly",
            request.text.size());
  if (request.text.empty()) return reset_and_close_if_current(app, request.ticket);
  // Read again under a new lock, so a cancel may already have cleared it. An empty target counts
  // as not switched, and paste_and_close() then stops at its ticket check.
  const std::optional<TargetWindow> target = session_->lock()->target_window;
  if (auto [switched, current] = check_target_app_switched(target); switched) {
    return enter_copy_mode(app, request.text, target->name, current, request.ticket);
  }
  paste_and_close(app, request.text, target, request.ticket);
}

void DictationManager::enter_copy_mode(shell::AppHandle& app, const std::string& text,
                                       const std::optional<std::string>& target,
                                       const std::optional<std::string>& current, Ticket ticket,
                                       const std::optional<std::string>& failure) {
  {
    auto session = session_->lock();
    // Also covers a cancel that arrived while a paste was failing: no copy mode opens for a
    // dictation that has ended.
    if (session->generation != ticket) return;
    session->is_countdown = false;
    session->is_pasting = false;
    session->is_copy_mode = true;
  }
  // Escape stays grabbed: the overlay never takes the keyboard, so the grab is the only way its
  // "Esc close" can reach the dictation. Closing copy mode gives Escape back.
  if (!text.empty()) {
    // A clipboard failure does not stop copy mode, because the event below carries the text to the
    // page as well.
    if (auto copied = desktop_->copy_to_clipboard(text); !copied) {
      log::error(log::target::kDictation, "Failed to copy text to clipboard in copy mode: {}",
                 copied.error());
    }
  }
  overlay_.enlarge(app);
  app.emit(kCopyModeEvent, to_json(DictationCopyModeEvent{text, target, current, failure}));
  log::info(log::target::kDictation, "Entered copy mode: {} chars ({})", text.size(),
            failure ? "the paste did not arrive" : "user switched apps");
}

Result<void> DictationManager::auto_inject(shell::AppHandle& app) {
  std::string text;
  std::optional<TargetWindow> target;
  Ticket ticket = 0;
  {
    auto session = session_->lock();
    if (!session->is_countdown) return fail("Not in countdown mode");
    // The paste is taken here, once: a second press and the page's countdown ending at the
    // same moment find the countdown over.
    session->is_countdown = false;
    session->is_pasting = true;
    // No pending text is treated like an empty one, and the dictation closes below without a
    // paste. This is also how a countdown that only showed a failure ends.
    text = session->pending_text.value_or("");
    target = session->target_window;
    ticket = session->generation;
  }
  if (text.empty()) {
    log::info(log::target::kDictation, "No text to inject, closing");
    reset_and_close_if_current(app, ticket);
    return success();
  }
  // Checked before any window is activated, so a user who has moved on to another window gets copy
  // mode and is not pulled back.
  if (auto [switched, current] = check_target_app_switched(target); switched) {
    enter_copy_mode(app, text, target->name, current, ticket);
    return success();
  }
  paste_and_close(app, text, target, ticket);
  // Success means that this call took the paste, not that the text arrived: a failed paste has
  // been turned into copy mode by now.
  return success();
}

void DictationManager::paste_and_close(shell::AppHandle& app, const std::string& text,
                                       const std::optional<TargetWindow>& target, Ticket ticket) {
  if (target) {
    // Activation needs time to take effect, hence the pause (50 ms by default) before the paste.
    // Without a target the text goes to whatever is in front.
    desktop_->activate_window(*target);
    pause();
  }
  // Escape may have cancelled the dictation while its application came back.
  if (!is_current(ticket)) {
    log::info(log::target::kDictation, "Dictation was cancelled, dropping its {} chars",
              text.size());
    return;
  }
  const std::optional<std::string> name = target ? target->name : std::nullopt;
  if (auto pasted = desktop_->inject_via_clipboard(text); !pasted) {
    log::error(log::target::kDictation, "Failed to inject dictation text: {}", pasted.error());
    // The text must not be lost: it stays on the clipboard and the overlay says why.
    return enter_copy_mode(app, text, name, name, ticket, pasted.error());
  }
  log::info(log::target::kDictation, "Auto-injected {} chars into {}", text.size(),
            name.value_or("None"));
  // If a cancel came during the paste, it has already closed everything; the old ticket then keeps
  // this call from resetting a newer dictation.
  reset_and_close_if_current(app, ticket);
}

std::pair<bool, std::optional<std::string>> DictationManager::check_target_app_switched(
    const std::optional<TargetWindow>& target) {
  const std::optional<TargetWindow> front = desktop_->front_window();
  std::optional<std::string> current = front ? front->name : std::nullopt;
  // A front window without a name leaves `current` empty, which never equals the application's own
  // name.
  const bool own = current == text_injector::kOwnAppName;
  // Windows are compared, not names: with target window 7 and window 9 in front, both of one
  // editor, this is true. A missing target or front window gives false, so callers may read
  // target->name whenever this is true.
  const bool switched = target && front && !own && front->window != target->window;
  if (switched) {
    log::info(log::target::kDictation, "Target app switched: expected \"{}\", got \"{}\"",
              target->name.value_or("None"), current.value_or("None"));
  }
  return {switched, std::move(current)};
}

void DictationManager::cancel(shell::AppHandle& app) {
  // The temporary lock ends with the condition, so reset_and_close() can take it again.
  if (session_->lock()->is_idle()) return;
  reset_and_close(app);
  // Sent after the plain inactive status from closed(), so the page receives two events, the
  // second with the message.
  emit_status(app, {false, std::nullopt, std::string("Dictation cancelled")});
  log::info(log::target::kDictation, "Dictation cancelled");
}

// The caller must hold the session lock, which is why the locked session is passed in.
void DictationManager::reset_fields(DictationSession& session) {
  session.text.clear();
  session.target_app.reset();
  session.target_window.reset();
  session.pending_text.reset();
  session.started_at.reset();
  session.is_active = session.is_countdown = session.is_copy_mode = false;
  session.is_processing = session.is_pasting = false;
  // Makes every ticket handed out so far stale, even when the session was already idle.
  ++session.generation;
}

void DictationManager::reset_and_close(shell::AppHandle& app) {
  // The temporary lock lasts to the end of this statement, covering the whole reset, and is gone
  // before closed() calls the desktop and the overlay.
  reset_fields(*session_->lock());
  closed(app);
}

void DictationManager::reset_and_close_if_current(shell::AppHandle& app, Ticket ticket) {
  {
    auto session = session_->lock();
    // Compared and reset under one lock, so a dictation started in between cannot be wiped by the
    // end of an older one.
    if (session->generation != ticket) return;
    reset_fields(*session);
  }
  closed(app);
}

void DictationManager::closed(shell::AppHandle& app) {
  // Escape stays grabbed through processing and the countdown, so that it never reaches the
  // application the text goes to; only the end of the dictation gives it back.
  desktop_->set_dictation_active(false);
  overlay_.close(app);
  emit_status(app, {false, std::nullopt, std::nullopt});
}

DictationStatus DictationManager::get_status() {
  DictationStatus status;
  {
    auto session = session_->lock();
    // Set from start to reset, so the duration keeps growing through processing, the countdown and
    // copy mode.
    if (session->started_at) {
      status.duration = std::chrono::duration<float>(std::chrono::steady_clock::now() -
                                                     *session->started_at)
                            .count();
    }
    status.is_active = session->is_active;
    status.is_countdown = session->is_countdown;
    status.is_copy_mode = session->is_copy_mode;
    // A paste under way is reported as processing; the status has no separate flag for it.
    status.is_processing = session->is_processing || session->is_pasting;
    status.target_app = session->target_app;
    status.text = session->text;
    status.pending_text = session->pending_text;
  }
  status.has_permission = desktop_->accessibility_trusted(false);
  return status;
}

void DictationManager::on_transcription_update(shell::AppHandle& app, const std::string& text) {
  {
    auto session = session_->lock();
    // Updates that arrive after stop() are dropped, so the text stays as it was when recording
    // ended.
    if (!session->is_active) return;
    session->text = text;
  }
  app.emit(streaming::kDictationTextEvent, streaming::dictation_text_json(text, false));
}

}  // namespace corvel::dictation
