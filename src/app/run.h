#pragma once

namespace corvel::app {

// Starts the application and serves the event loop until Quit. Returns the exit status of a start
// that could not go on; once the loop has run, ends the process itself with the loop's status.
int run();

}  // namespace corvel::app
