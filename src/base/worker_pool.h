// A set of reusable worker threads that grows on demand and shrinks after
// idling: a task goes to an idle worker when one is free, else to a new
// thread. Nothing caps the number of workers, so a task that blocks for hours
// never keeps another task waiting.
#ifndef VANTLE_BASE_WORKER_POOL_H_
#define VANTLE_BASE_WORKER_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.h"

namespace vantle {

class WorkerPool {
  struct State;

 public:
  using Task = std::move_only_function<void()>;

  struct Options {
    // How long a worker waits for another task before it exits.
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(20);
    // Idle workers that stay even after idleTimeout.
    size_t keepIdle = 0;
    // Called on the exiting worker's thread, with no lock held, after an idle
    // worker has exited and no worker is busy (a burst has ended). Must not
    // throw; may be empty.
    std::function<void()> onQuiet;
  };

  explicit WorkerPool(Options options);
  WorkerPool() : WorkerPool(Options{}) {}
  // Wakes the idle workers, which then exit; busy workers finish their task
  // and exit. Waits for neither: workers run detached and own what they use.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle worker, or on a new thread when none is idle. The
  // task (and whatever it holds) is destroyed on the worker right after it
  // ran, before the worker waits for more. An exception thrown by the task is
  // swallowed. Fails only when no thread could be started; task is then
  // destroyed on the caller's thread before this returns.
  Status Run(Task task);

  // Workers alive now (busy or idle).
  size_t Workers() const;
  // Workers waiting for a task now.
  size_t IdleWorkers() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_WORKER_POOL_H_
