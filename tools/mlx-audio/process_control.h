#pragma once
// The scripted parts of the process's own life: output lines and exits.
#include <vector>

#include "script.h"

namespace standin {

void write_output(const std::vector<OutputLine>& lines);

// Writes the exit's output, then exits with its code or dies of its signal.
[[noreturn]] void end_process(const ScriptedExit& exit);

// Runs end_process after the exit's delay on a thread of its own; called once, when the stand-in
// first reports its model loaded.
void end_process_later(const ScriptedExit& exit);

}  // namespace standin
