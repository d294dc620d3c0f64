// The liveness watcher of a tracked transient runtime: re-checks the runtime
// at the poll interval while it is healthy and at the slow interval
// otherwise, writes one line per change of its state, and ends the
// runtime's tracking once the runtime is gone. The background task of a task
// runtime; a main runtime's queue poller runs it beside itself.
#ifndef VANTLE_RUNTIME_RUNTIME_WATCHER_H_
#define VANTLE_RUNTIME_RUNTIME_WATCHER_H_

#include <memory>

#include "base/context.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

// Checks runtime at once and then after every pause until ctx ends, its
// state starting "healthy". A CONFLICT or any failure not marked retryable
// writes "runtime.poller_stopped" with error_code, calls cancel (which must
// end ctx) and returns: the runtime is gone. Other failures make the state
// "paused" (PANE_BUSY) or "errored", writing "runtime.poller_paused" or
// "runtime.poller_error" when the state changes; a passing check after
// either writes "runtime.poller_resumed". The pause is the poll interval
// while healthy, else the slow interval; ctx ending cuts it short. A check
// cut short by ctx ending is no failure. The caller holds no lock.
void watchTransientRuntime(RuntimePart& part, const Context& ctx, TransientRuntime& runtime,
                           const CancelFunc& cancel);

// The background task of a task runtime: watches it on a context derived
// from ctx until that ends (by the runtime's cancel or the watcher itself),
// then removes the runtime (removeTransientRuntime) and counts down its
// done latch. Runs on the calling thread. The caller holds no lock.
void runTransientRuntimeWatcher(RuntimePart& part, const Context& ctx,
                                const std::shared_ptr<TransientRuntime>& runtime);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_WATCHER_H_
