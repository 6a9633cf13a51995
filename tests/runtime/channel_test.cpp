#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace corvel::runtime {
namespace {

struct Level {
  float rms = 0, peak = 0, time = 0;
};

TEST(BoundedChannelTest, FullRingDropsTheNewValueAndKeepsTheOld) {
  BoundedChannel<Level> levels(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(levels.try_push({0.1f, 0.2f, float(i)}));
  EXPECT_FALSE(levels.try_push({9, 9, 99}));

  const std::vector<Level> drained = levels.drain();
  ASSERT_EQ(drained.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(drained[i].time, float(i));
  EXPECT_FALSE(levels.try_pop().has_value());
  EXPECT_TRUE(levels.try_push({0, 0, 5}));  // room again after the drain
}

TEST(BoundedChannelTest, ValuesComeOutInOrderAcrossTheWrap) {
  BoundedChannel<int> ring(3);
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 10; ++round) {
    while (ring.try_push(next_in)) ++next_in;
    ASSERT_EQ(next_in - next_out, 3);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(ring.try_pop(), next_out++);
  }
}

// Runs of values, as the audio spool moves samples: what fits is taken, in order, across the wrap.
TEST(BoundedChannelTest, RunsTakeWhatFitsAndComeOutInOrderAcrossTheWrap) {
  BoundedChannel<int> ring(5);
  const std::vector<int> first{1, 2, 3};
  EXPECT_EQ(ring.push_some(first), 3u);
  std::vector<int> out(2);
  ASSERT_EQ(ring.pop_some(out), 2u);
  EXPECT_EQ(out, (std::vector<int>{1, 2}));

  const std::vector<int> second{4, 5, 6, 7, 8, 9};
  EXPECT_EQ(ring.push_some(second), 4u) << "room for four: the last two are dropped";
  out.assign(10, 0);
  ASSERT_EQ(ring.pop_some(out), 5u);
  EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + 5), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(ring.pop_some(out), 0u);
  EXPECT_EQ(ring.push_some(std::vector<int>{}), 0u);

  BoundedChannel<int> none(0);
  EXPECT_EQ(none.push_some(first), 0u);
  EXPECT_EQ(none.pop_some(out), 0u);
}

TEST(BoundedChannelTest, ZeroCapacityDropsEverything) {
  BoundedChannel<int> ring(0);
  EXPECT_FALSE(ring.try_push(1));
  EXPECT_FALSE(ring.try_pop().has_value());
}

// A producer thread pushing as fast as it can against a consumer: everything accepted arrives
// exactly once and in order.
TEST(BoundedChannelTest, ProducerAndConsumerThreadsLoseNothingAccepted) {
  constexpr std::uint64_t kValues = 2'000'000;
  BoundedChannel<std::uint64_t> ring(64);
  std::uint64_t accepted = 0;
  std::atomic<bool> finished{false};
  std::thread producer([&] {
    for (std::uint64_t value = 1; value <= kValues; ++value) accepted += ring.try_push(value);
    finished.store(true, std::memory_order_release);
  });

  std::uint64_t received = 0;
  std::uint64_t last = 0;
  bool in_order = true;
  for (;;) {
    // Read before the pop: an empty ring after the producer finished stays empty.
    const bool producer_finished = finished.load(std::memory_order_acquire);
    const std::optional<std::uint64_t> value = ring.try_pop();
    if (!value) {
      if (producer_finished) break;
      std::this_thread::yield();
      continue;
    }
    in_order = in_order && *value > last;
    last = *value;
    ++received;
  }
  producer.join();

  EXPECT_TRUE(in_order);
  EXPECT_EQ(received, accepted);
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace corvel::runtime
