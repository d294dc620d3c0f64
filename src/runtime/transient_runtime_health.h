// The one health check of a tracked transient runtime: is it still the
// program the daemon started, in the pane it started it in, and in the
// foreground there? CONFLICT (not retryable) means the runtime is gone for
// good, PANE_BUSY (retryable) that its pane runs something else for now,
// UPSTREAM_ERROR (retryable) that the check itself could not be completed.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIME_HEALTH_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIME_HEALTH_H_

#include <optional>

#include "base/context.h"
#include "proto/protocol.h"
#include "runtime/transient_runtime.h"
#include "session/tmux_controller.h"

namespace vantle::bus {

// Checks runtime's record and expected names, the first failing step
// deciding:
//  1. no pane target: CONFLICT "runtime pane is not available";
//  2. a session:window.pane target naming another session: CONFLICT "runtime
//     pane is not in runtime session", tmux not asked;
//  3. a pane id target: HasSession failing gives UPSTREAM_ERROR "could not
//     inspect tmux runtime", false CONFLICT "runtime session is not running";
//     then PaneBelongsToSession: a gone session CONFLICT "runtime pane is not
//     running", another failure UPSTREAM_ERROR "could not inspect tmux pane
//     session", false CONFLICT "runtime pane is not in runtime session";
//  4. RuntimePath must still resolve, trusted ("runtime binary"), to itself:
//     else UPSTREAM_ERROR "could not verify runtime binary";
//  5. RuntimeCommandPath must resolve, trusted ("runtime command"), to
//     RuntimePath: else UPSTREAM_ERROR "could not verify runtime command";
//  6. the pane's command: a gone session CONFLICT "runtime session is not
//     running", another failure UPSTREAM_ERROR "could not inspect tmux pane
//     command", an expected name healthy (nullopt), any other PANE_BUSY
//     "runtime pane is busy".
// tmux is asked with ctx. Takes no lock; the caller holds none of the
// runtime, session or bus locks.
std::optional<SocketError> verifyTransientRuntime(TmuxController& tmux, const Context& ctx,
                                                  const TransientRuntime& runtime);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_HEALTH_H_
