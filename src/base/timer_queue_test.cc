#include "base/timer_queue.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace vantle {
namespace timer_queue_test {

using namespace std::chrono_literals;

// Collects fired labels and lets the test wait for a count with a deadline.
class Recorder {
 public:
  std::function<void()> Fire(int label) {
    return [this, label] {
      std::lock_guard<std::mutex> lock(mu_);
      fired_.push_back(label);
      cv_.notify_all();
    };
  }
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return fired_.size() >= n; });
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> fired_;
};

TEST(TimerQueueTest, FiresInDeadlineOrderAndStopPrevents) {
  Recorder rec;
  TimerQueue queue;
  // The queue's thread is held by a first timer until every other one is in
  // place, and their instants are fixed up front: however slowly this thread
  // runs, nothing fires before the stop and the order is the instants'.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  queue.At(std::chrono::steady_clock::now(), [released] { released.wait(); });
  const auto base = std::chrono::steady_clock::now() + 10ms;
  queue.At(base + 30ms, rec.Fire(3));
  TimerQueue::Handle stopped = queue.At(base, rec.Fire(99));
  stopped.Stop();
  queue.At(base + 10ms, rec.Fire(1));
  queue.At(base + 20ms, rec.Fire(2));
  release.set_value();
  EXPECT_EQ(rec.WaitFor(3), (std::vector<int>{1, 2, 3}));
  stopped.Stop();  // stopping again, or after firing, is harmless
}

TEST(TimerQueueTest, DestructionDropsPendingAndHandlesOutliveQueue) {
  std::atomic<int> fired{0};
  TimerQueue::Handle handle;
  {
    TimerQueue queue;
    handle = queue.After(1h, [&] { ++fired; });
  }
  handle.Stop();
  EXPECT_EQ(fired.load(), 0);
}

TEST(TimerQueueTest, EarlierTimerWakesASleepingQueueAndStoppedOnesStaySilent) {
  Recorder rec;
  TimerQueue queue;
  // The thread sleeps toward an hour away; a sooner timer armed later must
  // still wake it (otherwise nothing fires for an hour).
  TimerQueue::Handle late = queue.After(1h, rec.Fire(100));
  queue.After(1ms, rec.Fire(1));
  EXPECT_EQ(rec.WaitFor(1), (std::vector<int>{1}));
  // Many timers stopped long before they are due, as the watchdogs are; their
  // entries are dropped lazily and must never fire. A last timer due after all
  // of them shows that none did.
  for (int i = 0; i < 1000; ++i) {
    queue.After(500ms + std::chrono::microseconds(i * 20), rec.Fire(-1)).Stop();
  }
  queue.After(600ms, rec.Fire(2));
  EXPECT_EQ(rec.WaitFor(2), (std::vector<int>{1, 2}));
  late.Stop();
}

}  // namespace timer_queue_test
}  // namespace vantle
