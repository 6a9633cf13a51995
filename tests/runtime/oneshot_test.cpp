/*
 * Checks a channel that carries one value from a sender to a receiver, each of them movable to
 * another thread. An empty result can mean a time-out or that nothing more will come, and closed()
 * tells the two apart. Dropping either end must reach the other.
 */
#include "runtime/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace corvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(OneShotTest, ValueSentFromAnotherThreadIsReceived) {
  auto [sender, receiver] = OneShot<std::unique_ptr<int>>::channel();
  std::thread producer([sender = std::move(sender)]() mutable {
    EXPECT_TRUE(sender.send(std::make_unique<int>(7)));
  });
  std::optional<std::unique_ptr<int>> value = receiver.receive();
  producer.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 7);
}

TEST(OneShotTest, SenderDroppedWithoutSendingEndsAWaitingReceiver) {
  auto [sender, receiver] = OneShot<bool>::channel();
  // The sender lives in the lambda and goes away with the thread, which may be before or after
  // receive() starts to wait.
  std::thread producer([sender = std::move(sender)] {});  // drops the sender unsent
  EXPECT_EQ(receiver.receive(), std::nullopt);
  producer.join();
  EXPECT_TRUE(receiver.closed());
}

TEST(OneShotTest, TimeOutIsToldApartFromADroppedSender) {
  auto [sender, receiver] = OneShot<int>::channel();
  EXPECT_EQ(receiver.receive_for(10ms), std::nullopt);
  EXPECT_FALSE(receiver.closed());

  { auto dropped = std::move(sender); }
  // The ten seconds are only an upper bound: with the sender gone the answer is already settled.
  EXPECT_EQ(receiver.receive_for(10s), std::nullopt);
  EXPECT_TRUE(receiver.closed());
}

TEST(OneShotTest, OnlyTheFirstSendIsDelivered) {
  auto [sender, receiver] = OneShot<int>::channel();
  EXPECT_TRUE(sender.send(1));
  EXPECT_FALSE(sender.send(2));
  // A sent value that has not been read yet keeps the channel from counting as closed.
  EXPECT_FALSE(receiver.closed());
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_TRUE(receiver.closed());
  EXPECT_EQ(receiver.receive(), std::nullopt);  // does not wait for a second value
}

// A result nobody waits for any more (a started capture, say) must end now, not linger.
TEST(OneShotTest, ValueForAGoneReceiverIsDestroyedAtOnce) {
  auto resource = std::make_shared<int>(1);
  std::weak_ptr<int> watch = resource;
  {
    auto [sender, receiver] = OneShot<std::shared_ptr<int>>::channel();
    { auto gone = std::move(receiver); }
    // The value was moved in and has no other owner, so the watch expires only if the refused send
    // destroys it.
    EXPECT_FALSE(sender.send(std::move(resource)));
    EXPECT_TRUE(watch.expired());
  }

  resource = std::make_shared<int>(2);
  watch = resource;
  auto [sender, receiver] = OneShot<std::shared_ptr<int>>::channel();
  EXPECT_TRUE(sender.send(std::move(resource)));
  { auto gone = std::move(receiver); }  // sent but never received
  // The sender is still alive here, so the value must go with the receiver and not wait for both
  // ends.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace corvel::runtime
