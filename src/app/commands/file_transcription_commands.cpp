#include "app/commands/bindings.h"

namespace corvel::app {

// Nothing bound yet: these commands answer that they are not available.
void bind_file_transcription_commands(CommandTable&) {}

}  // namespace corvel::app
