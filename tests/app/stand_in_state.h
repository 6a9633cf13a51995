#pragma once
// An application state built from the start-up managers, with a history store given by the test.
#include <memory>

#include "app/app_state.h"
#include "dictation/dictation_manager.h"
#include "service/service_manager.h"
#include "streaming/streaming_manager.h"
#include "updater/update_manager.h"

namespace corvel::test {

// Without a service manager given, one whose PID file is in the user's service data folder.
inline app::AppState make_state(std::shared_ptr<history::HistoryDb> history = nullptr,
                                updater::UpdateConfig update_config = {},
                                std::shared_ptr<service::ServiceManager> service = nullptr) {
  if (!service) service = std::make_shared<service::ServiceManager>();
  auto dictation = std::make_shared<dictation::DictationManager>();
  auto streaming = std::make_unique<streaming::StreamingManager>(service);
  streaming->set_dictation_hook(dictation);
  auto updater = std::make_shared<updater::UpdateManager>("0.11.1", std::move(update_config));
  return app::make_app_state(app::Managers{service, dictation, std::move(streaming),
                                           std::move(history), std::move(updater)});
}

}  // namespace corvel::test
