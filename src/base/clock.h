// The wall clock, replaceable in tests.
#ifndef VANTLE_BASE_CLOCK_H_
#define VANTLE_BASE_CLOCK_H_

#include <chrono>
#include <mutex>

namespace vantle {

// A point in time with nanosecond resolution (UTC-based system time).
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Source of the current wall-clock time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system clock.
class SystemClock : public Clock {
 public:
  Time Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

// A clock that stands still until a test moves it. Safe for concurrent use.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_CLOCK_H_
