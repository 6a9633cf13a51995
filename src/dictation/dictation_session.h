#pragma once
// The shared state of the dictation session: one object behind one mutex, held by the dictation
// manager and, as its dictation hook, by the streaming manager.
#include <memory>
#include <string>

#include "runtime/guarded.h"

namespace corvel::dictation {

struct DictationSession {
  bool is_active = false;  // a dictation is running
  std::string text;        // the latest transcript of the running dictation
};

using SharedSession = std::shared_ptr<runtime::Guarded<DictationSession>>;

}  // namespace corvel::dictation
