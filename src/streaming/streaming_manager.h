#pragma once
// The real-time transcription component: one manager for the life of the process, kept behind a
// mutex in the application state. Lock order: the manager before its recording session before
// the recording handles.
#include <memory>

#include "dictation/dictation_session.h"

namespace corvel::service {
class ServiceManager;
}

namespace corvel::streaming {

// A second reference to the dictation session, passed on to every local transcription loop;
// empty until start-up stores the session in it.
using DictationHook = dictation::SharedSession;

class StreamingManager {
 public:
  explicit StreamingManager(std::shared_ptr<service::ServiceManager> service);
  StreamingManager(const StreamingManager&) = delete;
  StreamingManager& operator=(const StreamingManager&) = delete;

  void set_dictation_hook(DictationHook hook) { dictation_ = std::move(hook); }
  const DictationHook& dictation_hook() const { return dictation_; }

 private:
  std::shared_ptr<service::ServiceManager> service_;
  DictationHook dictation_;
};

}  // namespace corvel::streaming
