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

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      // Drop heap entries of stopped timers.
      while (!heap.empty() && !pending.contains(heap.top().id)) heap.pop();
      if (heap.empty()) {
        cv.wait(lock);
        continue;
      }
      Entry top = heap.top();
      if (Clock::now() < top.when) {
        cv.wait_until(lock, top.when);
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
      lock.lock();
    }
  }
};

void TimerQueue::Handle::Stop() {
  auto impl = impl_.lock();
  if (!impl) return;
  std::lock_guard<std::mutex> lock(impl->mu);
  impl->pending.erase(id_);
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
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    id = impl_->next_id++;
    impl_->pending.emplace(id, std::move(fn));
    impl_->heap.push(Impl::Entry{Impl::Clock::now() + std::chrono::duration_cast<Impl::Clock::duration>(d), id});
  }
  impl_->cv.notify_all();
  return Handle(impl_, id);
}

}  // namespace vantle
