#include "app/commands/bindings.h"

namespace corvel::app {

// Nothing bound yet: these commands answer that they are not available.
void bind_dictation_commands(CommandTable&) {}

}  // namespace corvel::app
