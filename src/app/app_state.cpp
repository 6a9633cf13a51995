/*
 * Assembles the application state from the finished managers and the initial settings.
 */
#include "app/app_state.h"

#include "models/download_cancels.h"
#include "streaming/streaming_manager.h"

namespace corvel::app {

namespace {
// Copies of the returned pointer share one value and one mutex, so a copied AppState still sees
// the same settings.
template <class T>
Shared<T> shared(T value) {
  return std::make_shared<runtime::Guarded<T>>(std::move(value));
}
}  // namespace

// Initializers follow AppState's field order, not that of Managers. The four bools are
// review_countdown, dictation_auto_save, remove_hesitations and auto_copy_clipboard; swapping two
// would still compile.
AppState make_app_state(Managers managers) {
  return AppState{
      std::move(managers.service),
      shared(std::move(managers.streaming)),
      std::move(managers.dictation),
      shared(IdSet{}),
      std::make_shared<models::DownloadCancels>(),
      shared(std::optional<std::string>{}),
      shared(std::optional<std::string>{}),
      shared(std::string("traditional_chinese")),
      shared(std::optional<std::string>{}),
      std::move(managers.history),
      std::move(managers.updater),
      shared(IdSet{}),
      shared(true),
      shared(false),
      shared(false),
      shared(true),
      std::make_shared<WorkInFlight>(),
  };
}

}  // namespace corvel::app
