/*
 * Exercises contexts through the public helpers. The tests cover cancellation flowing only
 * downward, deadlines bounding waits and children, ScopedCancel firing at scope exit, and value
 * lookup by nearest type.
 */
#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace vantle {
namespace context_test {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild's own deadline is an hour off, so only its ancestor's cancel can end it here.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrContextCanceled()));
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
  // Made after the parent ended, so it copies the parent's error instead of registering.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of an ended context starts ended";
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlinesAndWaits) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(10s)) << "the deadline ends the wait";
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrContextDeadlineExceeded()));
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  // The child's one-hour timeout is cut to the parent's already-passed deadline.
  EXPECT_TRUE(child.Done()) << "the parent's deadline bounds the child";

  auto [waiter, cancel_waiter] = WithCancel(Context::Background());
  // A cancel from another thread must wake the waiting thread through the condition variable.
  std::thread t([c = cancel_waiter] { c(); });
  EXPECT_TRUE(waiter.WaitFor(1h));
  t.join();
  auto [live, cancel_live] = WithCancel(Context::Background());
  EXPECT_FALSE(live.WaitFor(1ms));
}

TEST(ContextTest, ScopedCancelEndsTheContextAtScopeExit) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    ScopedCancel cancelOnExit(cancel);
    EXPECT_FALSE(ctx.Done());
  }
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(ErrContextCanceled()));
  { ScopedCancel none{CancelFunc()}; }  // an empty function is not called
}

TEST(ContextTest, ValuesNearestWins) {
  Context base = WithValue(Context::Background(), std::string("outer"));
  Context inner = WithValue(base, std::string("inner"));
  auto [cancellable, cancel] = WithCancel(inner);
  ASSERT_NE(cancellable.Value<std::string>(), nullptr);
  EXPECT_EQ(*cancellable.Value<std::string>(), "inner");
  EXPECT_EQ(*base.Value<std::string>(), "outer");
  EXPECT_EQ(base.Value<int>(), nullptr);
  cancel();
  // WithValue shares the parent's State, so cancelling a child of inner leaves inner untouched.
  EXPECT_FALSE(inner.Done()) << "values share the parent's cancellation, not the child's";
}

}  // namespace context_test
}  // namespace vantle
