#pragma once
// A bound on the memory one call may ask for, for files whose headers lie about their sizes:
// while an AllocationCeiling lives, any single operator new above its limit is refused with
// std::bad_alloc (so a lying header cannot exhaust the machine running the test) and the
// largest request is kept for the test to check.
#include <cstddef>

namespace corvel::test {

class AllocationCeiling {
 public:
  explicit AllocationCeiling(std::size_t limit_bytes);
  ~AllocationCeiling();
  AllocationCeiling(const AllocationCeiling&) = delete;
  AllocationCeiling& operator=(const AllocationCeiling&) = delete;

  // The largest single request made while this ceiling was up, refused or not.
  std::size_t largest_request() const;
};

}  // namespace corvel::test
