#pragma once
// The steps of the dictation cycle that the tray item and the hotkey start. Called on worker
// threads; their results are not used by the callers.
namespace corvel::shell {
class AppHandle;
}

namespace corvel::dictation {

// One step of the cycle, chosen from the session's state. This build has no dictation yet: it
// only logs that.
void toggle_dictation(shell::AppHandle& app);

// Cancels a running dictation (the Escape key). This build has no dictation yet: it only logs.
void cancel_dictation(shell::AppHandle& app);

}  // namespace corvel::dictation
