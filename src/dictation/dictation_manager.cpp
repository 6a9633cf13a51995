#include "dictation/dictation_manager.h"

namespace corvel::dictation {

DictationManager::DictationManager()
    : session_(std::make_shared<runtime::Guarded<DictationSession>>()) {}

}  // namespace corvel::dictation
