#include "base/timer_queue.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantle {

struct TimerQueue::Impl {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point when;
    uint64_t id;
    bool operator>(const Entry& o) const { return when > o.when || (when == o.when && id > o.id); }
  };

  std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  std::unordered_map<uint64_t, std::function<void()>> pending;  // stopped timers are erased
  uint64_t next_id = 1;
  bool stopping = false;
  std::thread thread;

  // The deadline the thread sleeps toward: max() while it waits with no
  // timer, min() while it is not waiting at all (it looks at the heap again
  // before it next sleeps, so it needs no wake-up then).
  Clock::time_point sleepingUntil = Clock::time_point::min();

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      // Drop heap entries of stopped timers; Stop leaves them here so that it
      // never has to wake this thread.
      while (!heap.empty() && !pending.contains(heap.top().id)) heap.pop();
      if (heap.empty()) {
        sleepingUntil = Clock::time_point::max();
        cv.wait(lock);
        sleepingUntil = Clock::time_point::min();
        continue;
      }
      Entry top = heap.top();
      if (Clock::now() < top.when) {
        sleepingUntil = top.when;
        cv.wait_until(lock, top.when);
        sleepingUntil = Clock::time_point::min();
        continue;
      }
      heap.pop();
      auto it = pending.find(top.id);
      if (it == pending.end()) continue;
      std::function<void()> fn = std::move(it->second);
      pending.erase(it);
      lock.unlock();
      try {
        fn();
      } catch (...) {
        // A failing callback must not take the other timers (or the process) down.
      }
      fn = nullptr;  // what the callback holds goes outside the lock
      lock.lock();
    }
  }
};

void TimerQueue::Handle::Stop() {
  auto impl = impl_.lock();
  if (!impl) return;
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    auto it = impl->pending.find(id_);
    if (it == impl->pending.end()) return;
    fn = std::move(it->second);
    impl->pending.erase(it);
  }
  // The heap entry stays until the thread meets it; no wake-up is needed.
  // What the callback holds is released here, outside the lock.
}

TimerQueue::TimerQueue() : impl_(std::make_shared<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    impl_->pending.clear();
  }
  impl_->cv.notify_all();
  impl_->thread.join();
}

TimerQueue::Handle TimerQueue::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  return At(Impl::Clock::now() + std::chrono::duration_cast<Impl::Clock::duration>(d),
            std::move(fn));
}

TimerQueue::Handle TimerQueue::At(std::chrono::steady_clock::time_point when,
                                  std::function<void()> fn) {
  uint64_t id;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    id = impl_->next_id++;
    impl_->pending.emplace(id, std::move(fn));
    impl_->heap.push(Impl::Entry{when, id});
    // The thread is woken only when it sleeps toward a later deadline; most
    // timers are stopped long before they are due and never cost a wake-up.
    wake = when < impl_->sleepingUntil;
  }
  if (wake) impl_->cv.notify_one();
  return Handle(impl_, id);
}

}  // namespace vantle
