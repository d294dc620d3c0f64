/*
 * Checks that sleepWithContext answers at once for a duration of zero or less, completes a short
 * sleep on a background context, and returns false early once a context is cancelled or past its
 * deadline.
 */
#include "base/sleep_context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vantle {
namespace sleep_context_test {

using namespace std::chrono_literals;

TEST(SleepWithContextTest, NoDurationAnswersWhetherTheContextLives) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(sleepWithContext(ctx, 0ns));
  EXPECT_TRUE(sleepWithContext(ctx, -5s));
  EXPECT_TRUE(sleepWithContext(Context::Background(), 1ms));
  cancel();
  EXPECT_FALSE(sleepWithContext(ctx, 0ns));
  EXPECT_FALSE(sleepWithContext(ctx, -5s));
  EXPECT_FALSE(sleepWithContext(ctx, 1ms));
}

TEST(SleepWithContextTest, EndsAtOnceWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel may land before or during the sleep; either way the 60s wait must end false well
  // inside the 30s bound.
  std::thread canceller([&] { cancel(); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleepWithContext(ctx, 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  canceller.join();
  // A passed deadline ends it the same way.
  auto [timed, stop] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(sleepWithContext(timed, 60s));
  stop();
}

}  // namespace sleep_context_test
}  // namespace vantle
