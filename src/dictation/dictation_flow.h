#pragma once
// The dictation cycle on top of the real-time recording: the one-button toggle that the hotkey
// and the tray item run, the start_dictation and stop_dictation commands, the cancel that
// Escape and the overlay run, and the background tasks of a dictation (the server start, the
// re-transcription of a saved dictation's tail). Everything here runs on worker threads.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "runtime/guarded.h"
#include "support/paths.h"
#include "support/result.h"

namespace corvel::shell {
class AppHandle;
}
namespace corvel::service {
class ServiceManager;
}
namespace corvel::streaming {
class StreamingManager;
}
namespace corvel::history {
class HistoryDb;
}

namespace corvel::dictation {

class DictationManager;

template <class T>
using Setting = std::shared_ptr<runtime::Guarded<T>>;

// The application's settings the flow reads, each behind its own lock; it writes none.
struct FlowSettings {
  Setting<std::optional<std::string>> current_model;
  Setting<std::optional<std::string>> preferred_model;
  Setting<std::string> current_language;
  Setting<std::optional<std::string>> current_prompt;
  Setting<bool> remove_hesitations;
  Setting<bool> dictation_auto_save;
  Setting<bool> review_countdown;
  Setting<bool> auto_copy_clipboard;
};

// What the flow uses of the application. Copied into the tasks it starts; `app` must outlive
// them.
struct FlowContext {
  shell::AppHandle* app = nullptr;
  std::shared_ptr<DictationManager> dictation;
  Setting<std::unique_ptr<streaming::StreamingManager>> streaming;
  std::shared_ptr<service::ServiceManager> service;
  std::shared_ptr<history::HistoryDb> history;
  Setting<std::unordered_set<std::string>> tails_in_progress;
  FlowSettings settings;
  support::Paths paths;
  std::string mlx_audio_dev_path;
  std::string release_base_url;  // where a missing voice-activity model is fetched
  std::chrono::milliseconds refine_limit{30000};
};

// One step of the cycle, chosen from the session's state: nothing while the text is produced,
// close copy mode, confirm the countdown, finish the recording dictation, or start one.
void toggle_dictation(const FlowContext& context);

struct StartDictationArgs {
  std::string model_id;
  std::string language;
  std::optional<std::string> device_id;
  std::optional<std::string> prompt;
};

// The start_dictation command: the caller names model, language, device and prompt.
Result<void> start_dictation(const FlowContext& context, const StartDictationArgs& args);

// The stop_dictation command: the final text, once the countdown begins (or the text was
// pasted); "Dictation not active".
Result<std::string> stop_dictation(const FlowContext& context);

// The cancel_dictation command: Escape is given back, the recording stopped and discarded, the
// session reset.
void cancel_dictation(const FlowContext& context);

// Escape during a dictation, reported by the hotkey tap.
void cancel_on_escape(const FlowContext& context);

}  // namespace corvel::dictation
