/*
 * Sets glibc's heap-top padding, which also freezes its dynamic mmap threshold.
 */
#include "support/heap.h"

#include <malloc.h>

namespace corvel::support {

void keep_heap_slack() { ::mallopt(M_TOP_PAD, 16 << 20); }

}  // namespace corvel::support
