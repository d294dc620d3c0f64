// A watch that runs an action on its own thread when a context ends: how a
// blocked socket is interrupted (its deadlines moved to now, or the
// connection aborted) when the work it serves is cancelled.
#ifndef VANTLE_BASE_CONTEXT_WATCH_H_
#define VANTLE_BASE_CONTEXT_WATCH_H_

#include <functional>
#include <thread>

#include "base/context.h"

namespace vantle {

class ContextWatch {
 public:
  // Starts a thread that runs onEnd once if ctx ends before Stop(); onEnd
  // must be safe to call from that thread while the owner keeps working.
  ContextWatch(const Context& ctx, std::function<void()> onEnd);
  // Stop().
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // Tells the thread to stop and waits for it; onEnd has run, or never will,
  // once this returns. Later calls do nothing.
  void Stop();

 private:
  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace vantle

#endif  // VANTLE_BASE_CONTEXT_WATCH_H_
