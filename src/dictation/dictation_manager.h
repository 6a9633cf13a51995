#pragma once
// The dictation component as start-up builds it: one manager for the life of the process, holding
// an idle session. Shared by reference; it synchronises itself.
#include "dictation/dictation_session.h"

namespace corvel::dictation {

class DictationManager {
 public:
  DictationManager();
  DictationManager(const DictationManager&) = delete;
  DictationManager& operator=(const DictationManager&) = delete;

  // The session object itself, not a copy: start-up hands it to the streaming manager.
  const SharedSession& session() const { return session_; }

 private:
  SharedSession session_;
};

}  // namespace corvel::dictation
