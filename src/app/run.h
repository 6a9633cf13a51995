#pragma once
#include "service/service_manager.h"
#include "support/paths.h"
#include "support/result.h"

namespace corvel::app {

// The start's choice of the private temporary folder (`paths` then name it, or none), for the
// inference server alone: this process's environment and what it hands on stay the user's.
service::ServerTempDir choose_temp_folder(Result<support::Paths>& paths);

// Starts the application and serves the event loop until Quit. Returns the exit status of a start
// that could not go on; once the loop has run, ends the process itself with the loop's status.
int run();

}  // namespace corvel::app
