#include "base/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vantle {
namespace worker_pool_test {

using namespace std::chrono_literals;

// Polls cond until it holds or 10 s pass.
template <typename Cond>
bool Eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(WorkerPoolTest, ReusesAnIdleWorkerAndDropsWhatTheTaskHeld) {
  WorkerPool pool(WorkerPool::Options{.idleTimeout = 1h});
  std::mutex mu;
  std::set<std::thread::id> threads;
  auto held = std::make_shared<int>(7);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.Run([&, held] {
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      ran = true;
    }));
    // Each task is handed to the same worker once it idles again.
    ASSERT_TRUE(Eventually([&] { return ran.load() && pool.IdleWorkers() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.Workers(), 1u);
  // The idle worker holds none of the tasks' captures.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(WorkerPoolTest, BlockedTasksNeverHoldUpNewOnesAndThrowingTasksAreContained) {
  WorkerPool pool(WorkerPool::Options{.idleTimeout = 1h});
  Gate gate;
  constexpr int kBlocked = 16;
  std::atomic<int> started{0};
  for (int i = 0; i < kBlocked; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      ++started;
      gate.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == kBlocked; }));
  // Every worker is blocked: a throwing task and then a plain one still run.
  ASSERT_TRUE(pool.Run([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Run([&] { ran = true; }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
  EXPECT_GE(pool.Workers(), static_cast<size_t>(kBlocked + 1));
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == pool.Workers(); }));
}

TEST(WorkerPoolTest, IdleWorkersExitAfterTheIdlePeriod) {
  std::atomic<int> quiet{0};
  WorkerPool pool(WorkerPool::Options{
      .idleTimeout = 50ms, .keepIdle = 1, .onQuiet = [&] { ++quiet; }});
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.Run([&] {
      ++started;
      gate.Wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 8; }));
  EXPECT_EQ(pool.Workers(), 8u);
  gate.Open();
  // All but the one kept idle go, and the shrink is reported once it is over.
  ASSERT_TRUE(Eventually([&] { return pool.Workers() == 1 && quiet.load() >= 1; }));
  EXPECT_EQ(pool.IdleWorkers(), 1u);

  // The kept worker still serves.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Run([&] { ran = true; }));
  ASSERT_TRUE(Eventually([&] { return ran.load(); }));
}

TEST(WorkerPoolTest, DestroyingThePoolLeavesBusyTasksRunning) {
  auto gate = std::make_shared<Gate>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    WorkerPool pool(WorkerPool::Options{.idleTimeout = 1h});
    ASSERT_TRUE(pool.Run([] {}));  // leaves an idle worker that must not hold the pool up
    ASSERT_TRUE(Eventually([&] { return pool.IdleWorkers() == 1; }));
    ASSERT_TRUE(pool.Run([gate, done] {
      gate->Wait();
      *done = true;
    }));
  }
  gate->Open();
  EXPECT_TRUE(Eventually([&] { return done->load(); }));
}

}  // namespace worker_pool_test
}  // namespace vantle
