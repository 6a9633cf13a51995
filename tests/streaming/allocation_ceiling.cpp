/*
 * Replaces the plain global operator new and delete, so the whole program's requests pass through
 * allocate(). The limit and the record are shared by all threads, and a ceiling's end clears the
 * limit outright, so ceilings must not overlap.
 */
#include "streaming/allocation_ceiling.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> g_limit{0};  // 0: no ceiling
std::atomic<std::size_t> g_largest{0};

void* allocate(std::size_t size) {
  if (const std::size_t limit = g_limit.load(std::memory_order_relaxed); limit != 0) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once another thread has stored a size as
    // large.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
    if (size > limit) throw std::bad_alloc();
  }
  // malloc(0) may return null, which would look like exhaustion.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace corvel::test {

AllocationCeiling::AllocationCeiling(std::size_t limit_bytes) {
  g_largest.store(0);
  g_limit.store(limit_bytes);
}

AllocationCeiling::~AllocationCeiling() { g_limit.store(0); }

std::size_t AllocationCeiling::largest_request() const { return g_largest.load(); }

}  // namespace corvel::test
