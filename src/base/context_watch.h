// A watch that runs an action on its own thread when a context ends: how a
// blocked socket is interrupted (its deadlines moved to now, or the
// connection aborted) when the work it serves is cancelled.
//
// What the action may lock: Stop() and the destructor wait for a running
// action to finish, so no lock the action takes may be held by the thread
// that stops or destroys the watch, nor by its callers. The action may take
// a lock the owner holds only while it works or waits (a wait's mutex, say)
// when the owner lets go of it before the watch ends: declare that lock's
// guard after the watch, so that every way out releases it first, or unlock
// it before calling Stop() or resetting the watch.
#ifndef VANTLE_BASE_CONTEXT_WATCH_H_
#define VANTLE_BASE_CONTEXT_WATCH_H_

#include <functional>
#include <thread>

#include "base/context.h"

namespace vantle {

class ContextWatch {
 public:
  // Starts a thread that runs onEnd once if ctx ends before Stop(); onEnd
  // must be safe to call from that thread while the owner keeps working, and
  // may take only locks the owner does not hold when it stops the watch.
  ContextWatch(const Context& ctx, std::function<void()> onEnd);
  // Stop().
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // Tells the thread to stop and waits for it; onEnd has run, or never will,
  // once this returns. Later calls do nothing. The caller holds no lock that
  // onEnd takes.
  void Stop();

 private:
  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_CONTEXT_WATCH_H_
