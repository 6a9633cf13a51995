#pragma once
// Each component binds the commands it serves; start-up calls them all once.
#include "app/command_table.h"

namespace corvel::app {

void bind_diagnostics_commands(CommandTable& table);
void bind_model_commands(CommandTable& table);
void bind_service_commands(CommandTable& table);
void bind_audio_commands(CommandTable& table);
void bind_streaming_commands(CommandTable& table);
void bind_file_transcription_commands(CommandTable& table);
void bind_history_commands(CommandTable& table);
void bind_llm_commands(CommandTable& table);
void bind_dictation_commands(CommandTable& table);
void bind_updater_commands(CommandTable& table);
// Adds the rows of a test automation session's own commands and binds them.
void bind_automation_commands(CommandTable& table);

inline void bind_all_commands(CommandTable& table) {
  bind_diagnostics_commands(table);
  bind_model_commands(table);
  bind_service_commands(table);
  bind_audio_commands(table);
  bind_streaming_commands(table);
  bind_file_transcription_commands(table);
  bind_history_commands(table);
  bind_llm_commands(table);
  bind_dictation_commands(table);
  bind_updater_commands(table);
}

}  // namespace corvel::app
