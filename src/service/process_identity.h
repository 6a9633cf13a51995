#pragma once
// Whether a process id names a running instance of the server executable (Linux: /proc).
#include <sys/types.h>

namespace corvel::service {

// True when /proc/<pid>/exe and /proc/<pid>/comm both name "mlx-audio". A process that cannot be
// inspected (gone, another user's, a kernel thread) is not the server.
bool is_server_process(pid_t pid);

}  // namespace corvel::service
