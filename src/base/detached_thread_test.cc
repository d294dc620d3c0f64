#include "base/detached_thread.h"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace vantle {
namespace detached_thread_test {

// The body runs on its own thread and what it holds is released there once it
// returns, without anyone joining the thread.
TEST(DetachedThreadTest, RunsTheBodyAndReleasesWhatItHolds) {
  std::promise<std::thread::id> ran;
  std::future<std::thread::id> ranOn = ran.get_future();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  ASSERT_TRUE(StartDetachedThread([&ran, held = std::move(held)]() mutable {
    ran.set_value(std::this_thread::get_id());
  }));
  ASSERT_EQ(ranOn.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(ranOn.get(), std::this_thread::get_id());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace detached_thread_test
}  // namespace vantle
