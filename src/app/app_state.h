#pragma once
// The one managed state object. Never locked as a whole: the managers synchronise themselves and
// every other field sits behind its own mutex. Not persisted.
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "app/work_in_flight.h"
#include "runtime/guarded.h"

namespace corvel::service {
class ServiceManager;
}
namespace corvel::streaming {
class StreamingManager;
}
namespace corvel::dictation {
class DictationManager;
}
namespace corvel::history {
class HistoryDb;
}
namespace corvel::updater {
class UpdateManager;
}
namespace corvel::models {
class DownloadCancels;
}

namespace corvel::app {

template <class T>
using Shared = std::shared_ptr<runtime::Guarded<T>>;
using IdSet = std::unordered_set<std::string>;

struct AppState {
  std::shared_ptr<service::ServiceManager> service;
  // Lock order: the streaming manager before its recording session before the recording handles.
  Shared<std::unique_ptr<streaming::StreamingManager>> streaming;
  std::shared_ptr<dictation::DictationManager> dictation;
  Shared<IdSet> active_downloads;
  std::shared_ptr<models::DownloadCancels> download_cancels;
  Shared<std::optional<std::string>> current_model;  // the model the server was last started with
  Shared<std::optional<std::string>> preferred_model;
  Shared<std::string> current_language;
  Shared<std::optional<std::string>> current_prompt;
  std::shared_ptr<history::HistoryDb> history;
  std::shared_ptr<updater::UpdateManager> updater;
  Shared<IdSet> tails_in_progress;  // a record id, or record id and speaker joined by a colon
  Shared<bool> review_countdown;
  Shared<bool> dictation_auto_save;
  Shared<bool> remove_hesitations;
  Shared<bool> auto_copy_clipboard;
  std::shared_ptr<WorkInFlight> work_in_flight;  // what an update installation would cut short
};

// The five managers start-up builds once, in this order.
struct Managers {
  std::shared_ptr<service::ServiceManager> service;
  std::shared_ptr<dictation::DictationManager> dictation;
  std::unique_ptr<streaming::StreamingManager> streaming;
  std::shared_ptr<history::HistoryDb> history;
  std::shared_ptr<updater::UpdateManager> updater;
};

// The state with its initial settings until the pages push theirs: language
// "traditional_chinese", review countdown on, auto-save off, hesitation removal off, auto copy on;
// empty download and tail sets, no model or prompt.
AppState make_app_state(Managers managers);

}  // namespace corvel::app
