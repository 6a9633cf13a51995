#pragma once

namespace corvel::app {

// Starts the application and serves the event loop until Quit; returns the exit status.
int run();

}  // namespace corvel::app
