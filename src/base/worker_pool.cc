#include "base/worker_pool.h"

#include "base/detached_thread.h"

#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <new>
#include <utility>

namespace vantle {

struct WorkerPool::State {
  using Clock = std::chrono::steady_clock;

  // One idle worker waiting for its next task. It lives on the worker's stack
  // and is listed in idle while the worker waits; Run takes it off the list
  // and hands it the task under mu.
  struct Slot {
    std::condition_variable cv;
    Task task;
    std::list<Slot*>::iterator pos;
  };

  explicit State(Options o) : options(std::move(o)) {}

  const Options options;
  mutable std::mutex mu;
  // Most recently idle last: Run takes from the back, so the workers at the
  // front are the ones that idle longest and time out first.
  std::list<Slot*> idle;
  size_t workers = 0;
  bool closing = false;

  static void RunTask(Task& task) {
    try {
      task();
    } catch (...) {
      // A failing task must not take the worker (or the process) down.
    }
    try {
      task = nullptr;  // what the task holds goes before the worker waits again
    } catch (...) {
    }
  }

  // Waits idle for the next task and moves it into task. False when the
  // worker is to exit instead; it is then no longer counted, and quiet tells
  // whether its exit ended a shrink (onQuiet is due).
  bool WaitForTask(Task& task, bool& quiet) {
    std::unique_lock<std::mutex> lock(mu);
    if (!closing) {
      Slot slot;
      idle.push_back(&slot);
      slot.pos = std::prev(idle.end());
      Clock::time_point deadline = Clock::now() + options.idleTimeout;
      while (!slot.task && !closing) {
        if (slot.cv.wait_until(lock, deadline) != std::cv_status::timeout || slot.task) continue;
        if (idle.size() > options.keepIdle) {
          quiet = idle.size() - 1 <= options.keepIdle && options.onQuiet;
          break;
        }
        deadline = Clock::now() + options.idleTimeout;
      }
      if (slot.task) {
        task = std::move(slot.task);  // Run already took the slot off the list
        return true;
      }
      idle.erase(slot.pos);
    }
    --workers;
    return false;
  }

  // The body of one worker thread, starting with its first task.
  static void Work(std::shared_ptr<State> s, Task task) {
    bool quiet = false;
    do {
      RunTask(task);
    } while (s->WaitForTask(task, quiet));
    if (quiet) s->options.onQuiet();
  }
};

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(std::move(options))) {}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->closing = true;
  for (State::Slot* slot : state_->idle) slot->cv.notify_one();
}

Status WorkerPool::Run(Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->idle.empty()) {
      State::Slot* slot = state_->idle.back();
      state_->idle.pop_back();
      slot->task = std::move(task);
      // Notified under the lock: the slot cannot go away before this returns.
      slot->cv.notify_one();
      return Ok();
    }
    ++state_->workers;
  }
  std::shared_ptr<State> state = state_;
  Status started = StartDetachedThread(
      [state, task = std::move(task)]() mutable { State::Work(std::move(state), std::move(task)); });
  if (!started) {
    // The thread's copy of the task has been destroyed with it.
    std::lock_guard<std::mutex> lock(state_->mu);
    --state_->workers;
    return Fail(started.error());
  }
  return Ok();
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->workers;
}

size_t WorkerPool::IdleWorkers() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

}  // namespace vantle
