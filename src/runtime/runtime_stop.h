// runtime.stop: the owner of a profile ends the daemon's tracking of one of
// the profile's transient runtimes. The runtime's background task ends and
// its stored row is deleted; its tmux session, and the program in it, keep
// running.
#ifndef VANTLE_RUNTIME_RUNTIME_STOP_H_
#define VANTLE_RUNTIME_RUNTIME_STOP_H_

#include <expected>

#include "base/context.h"
#include "base/json.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

// The runtime.stop handler: the caller's owner profile is the auth's profile
// (empty without one). Under the runtime lock: NOT_FOUND "runtime is not
// active" when no runtime is tracked under the run id (a main start still in
// progress has only a reservation); FORBIDDEN "owner profile does not match
// runtime profile", nothing changed, when the owner profile is empty or not
// the runtime's; otherwise the runtime leaves the table, and its profile's
// main slot when that holds the run id. Then the runtime's task is
// cancelled and waited for, then its row deleted: a failure is
// UPSTREAM_ERROR "could not forget runtime" (retryable; the runtime stays
// untracked, its row stays). Logs "runtime.stopped" with the seven keys and
// answers {"ok": true, "run_id": <run id>, "state": "stopped"}. ctx is not
// consulted: a stop that took a runtime out always finishes. The caller
// holds no lock.
std::expected<OrderedJSON, SocketError> stopTransientRuntimeForRequest(
    RuntimePart& part, const Context& ctx, const SocketRequest& request,
    const RuntimeStopParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_STOP_H_
