#include "core/ready_queue_signals.h"

#include <gtest/gtest.h>

#include <optional>

namespace vantle::bus {
namespace ready_queue_signals_test {

// A raise ends the waits of its profile and bot only (a wait for every bot of
// the profile too), every one of them, and none that has gone.
TEST(ReadyQueueSignalsTest, ARaiseEndsTheLiveSubscriptionsOfItsQueue) {
  ReadyQueueSignals signals;
  int gone = 0;
  auto [a1, endA1] = WithCancel(Context::Background());
  auto [a2, endA2] = WithCancel(Context::Background());
  auto [anyBot, endAnyBot] = WithCancel(Context::Background());
  auto [otherBot, endOtherBot] = WithCancel(Context::Background());
  auto [b, endB] = WithCancel(Context::Background());
  std::optional<ReadyQueueSignals::Subscription> leftBefore;
  leftBefore.emplace(signals, "acme.worker", "worker", [&gone] { ++gone; });
  leftBefore.reset();
  ReadyQueueSignals::Subscription first(signals, "acme.worker", "worker", endA1);
  ReadyQueueSignals::Subscription second(signals, "acme.worker", "worker", endA2);
  ReadyQueueSignals::Subscription everyBot(signals, "acme.worker", "", endAnyBot);
  ReadyQueueSignals::Subscription quill(signals, "acme.worker", "quill", endOtherBot);
  ReadyQueueSignals::Subscription other(signals, "acme.other", "worker", endB);

  signals.Raise("acme.nobody", "worker");
  EXPECT_FALSE(a1.Done());
  signals.Raise("acme.worker", "worker");
  EXPECT_TRUE(a1.Done());
  EXPECT_TRUE(a2.Done());
  EXPECT_TRUE(anyBot.Done());
  EXPECT_FALSE(otherBot.Done()) << "another bot's queue";
  EXPECT_FALSE(b.Done());
  EXPECT_EQ(gone, 0);
}

// A profile whose last subscription went is forgotten; a new one is raised again.
TEST(ReadyQueueSignalsTest, ASubscriptionAfterTheLastWentIsRaisedAgain) {
  ReadyQueueSignals signals;
  int raised = 0;
  {
    ReadyQueueSignals::Subscription once(signals, "acme.worker", "worker", [&raised] { ++raised; });
  }
  signals.Raise("acme.worker", "worker");
  EXPECT_EQ(raised, 0);
  ReadyQueueSignals::Subscription again(signals, "acme.worker", "worker", [&raised] { ++raised; });
  signals.Raise("acme.worker", "worker");
  signals.Raise("acme.worker", "worker");
  EXPECT_EQ(raised, 2);
}

}  // namespace ready_queue_signals_test
}  // namespace vantle::bus
