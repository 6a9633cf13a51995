#pragma once
// Ends a server left over from an earlier run of the application, as its PID file names it.
#include <sys/types.h>

#include <filesystem>
#include <functional>

#include "service/process_identity.h"
#include "service/timing.h"

namespace corvel::service {

// Reads the PID file in `folder`; when it names a live server process (an id in 1..INT32_MAX that
// accepts our signals and whose executable is the server), sends SIGTERM, waits, and sends SIGKILL
// when it still lives. Any other process named there is left alone. The file is deleted in every
// case but a missing or unreadable one. Never fails, never reports. `is_server` is asked only about
// ids in range that accept signals; tests put their own in place of the /proc check.
// Signals go through a pidfd opened before the identity check, so a reused id is never hit.
using ServerCheck = std::function<bool(pid_t)>;
void kill_orphan_process(const std::filesystem::path& folder, const Timing& timing,
                         const ServerCheck& is_server = is_server_process);

}  // namespace corvel::service
