// A clock and a sleeper that only a test moves: sleeps registered against
// the clock end when the test advances it past their end, or when their
// context ends. Tests see which sleeps are waiting, so they move time only
// once the code under test is parked where they expect it.
#ifndef VANTLE_TESTING_MANUAL_TIME_H_
#define VANTLE_TESTING_MANUAL_TIME_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace vantle::testing {

class ManualTime : public Clock {
 public:
  explicit ManualTime(Time start) : now_(start) {}

  Time Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }

  // Moves the clock by d and ends the sleeps it passes.
  void Advance(Duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    cv_.notify_all();
  }

  // Waits until the clock reaches now + d (true) or ctx ends (false); the
  // context is looked at every few milliseconds of real time.
  bool Sleep(const Context& ctx, Duration d) {
    std::unique_lock<std::mutex> lock(mu_);
    const Time end = now_ + d;
    started_.push_back(d);
    ++waiting_[d];
    cv_.notify_all();
    bool passed = false;
    for (;;) {
      if (now_ >= end) {
        passed = true;
        break;
      }
      if (ctx.Done()) break;
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    --waiting_[d];
    cv_.notify_all();
    return passed;
  }

  // Every sleep started so far, by length, in order.
  std::vector<Duration> Started() const {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  // How many sleeps of length d were started.
  size_t StartedCount(Duration d) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count(started_.begin(), started_.end(), d));
  }
  // How many sleeps of length d are waiting now.
  size_t Waiting(Duration d) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = waiting_.find(d);
    return it == waiting_.end() ? 0 : it->second;
  }
  // Waits (in real time, at most timeout) until n sleeps of length d were started.
  bool WaitForStarted(Duration d, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(started_.begin(), started_.end(), d)) >= n;
    });
  }
  // Waits (in real time, at most timeout) until n sleeps of length d wait.
  bool WaitForWaiting(Duration d, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      auto it = waiting_.find(d);
      return it != waiting_.end() && it->second >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Time now_;
  std::vector<Duration> started_;
  std::map<Duration, size_t> waiting_;
};

}  // namespace vantle::testing

#endif  // VANTLE_TESTING_MANUAL_TIME_H_
