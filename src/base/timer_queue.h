// One-shot timers served by a single background thread with a heap of
// deadlines on the monotonic clock.
#ifndef VANTLE_BASE_TIMER_QUEUE_H_
#define VANTLE_BASE_TIMER_QUEUE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vantle {

class TimerQueue {
  struct Impl;

 public:
  // Stops a timer: a callback that has not begun never runs (it is destroyed
  // here). A callback that already began is not waited for. Safe after the
  // queue is gone. Cheap: the queue's thread is not woken.
  class Handle {
   public:
    Handle() = default;
    void Stop();

   private:
    friend class TimerQueue;
    Handle(std::weak_ptr<Impl> impl, uint64_t id) : impl_(std::move(impl)), id_(id) {}
    std::weak_ptr<Impl> impl_;
    uint64_t id_ = 0;
  };

  TimerQueue();
  // Ends the thread; timers that have not fired are dropped. A callback that
  // is running is waited for.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn once on the queue's thread after d. fn must not block for long:
  // it delays every later timer. An exception thrown by fn is swallowed.
  // Wakes the thread only when d ends before the deadline it sleeps toward;
  // a stopped timer's small entry lingers until its deadline has passed.
  Handle After(std::chrono::nanoseconds d, std::function<void()> fn);
  // The same at the monotonic instant when; timers already due fire in the
  // order of their instants.
  Handle At(std::chrono::steady_clock::time_point when, std::function<void()> fn);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_TIMER_QUEUE_H_
