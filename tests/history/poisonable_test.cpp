// A holder that leaves by an exception poisons the lock for good.
#include <stdexcept>

#include <gtest/gtest.h>

#include "history/poisonable.h"

namespace corvel::history {
namespace {

TEST(Poisonable, ExceptionInsideTheLockPoisonsEveryLaterLock) {
  Poisonable<int> value(1);
  {
    auto guard = value.lock();
    ASSERT_TRUE(guard);
    **guard = 2;
  }
  EXPECT_THROW(
      {
        auto guard = value.lock();
        **guard = 3;
        throw std::runtime_error("failed inside");
      },
      std::runtime_error);

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto guard = value.lock();
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error(), "poisoned lock: another task failed inside");
  }
}

// Takes and releases the lock while an exception unwinds past it, without failing inside.
struct LocksWhileUnwinding {
  Poisonable<int>& value;
  ~LocksWhileUnwinding() { EXPECT_TRUE(value.lock()); }
};

TEST(Poisonable, LockUsedDuringSomeoneElsesUnwindingStaysHealthy) {
  Poisonable<int> value(1);
  try {
    LocksWhileUnwinding user{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.lock());
}

}  // namespace
}  // namespace corvel::history
