#pragma once
// How the process's heap hands memory back.
namespace corvel::support {

// Keeps 16 MiB of freed memory at the top of each heap rather than handing it back at once: a long
// record's reply is built and copied at every open, half a megabyte at three hours, and pages
// handed back are faulted in again by the next open, which costs more than writing the reply.
void keep_heap_slack();

}  // namespace corvel::support
