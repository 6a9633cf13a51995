// Starts the crash-report client with the DSN given as the only argument, then lets an exception
// escape main so that std::terminate runs.
#include <stdexcept>

#include "support/crash_reports.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  corvel::crash::ClientOptions options;
  options.dsn = argv[1];
  const auto guard = corvel::crash::start_client(options);
  throw std::runtime_error("disk on fire");
}
