// Transient runtimes as the daemon core calls them: re-adoption at start-up,
// the stop at shutdown and the runtime.* socket handlers.
//
// runtime.start starts runtimes (runtime/transient_runtime_start.h). This
// build does not yet re-adopt stored runtimes at start-up, and the stop,
// status and list handlers answer that they are not available.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_

#include <expected>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime_start.h"

namespace vantle::bus {

// The message of the error the stop, status and list handlers answer in
// this build.
inline constexpr std::string_view kTransientRuntimesUnavailable =
    "transient runtimes are not available in this build";

// Re-adopts the runtimes stored in the bus store; this build adopts none and
// succeeds at once. No lock held.
Status reconcileTransientRuntimes(RuntimePart& runtimes, const Context& ctx);

// The daemon's shutdown: under the runtime lock marks the table stopped (no
// runtime is tracked from then on) and takes every runtime and every main
// slot, reservations included, out of it; then cancels each runtime's
// background task and waits until it has ended, one after the other. Rows
// and tmux sessions are left alone for a later daemon to adopt.
// No lock held.
void stopAllTransientRuntimes(RuntimePart& runtimes);

// The runtime.stop, runtime.status and runtime.list socket handlers, given
// the decoded request and its typed parameters; each answers UPSTREAM_ERROR
// kTransientRuntimesUnavailable in this build.
std::expected<OrderedJSON, SocketError> stopTransientRuntimeForRequest(RuntimePart& runtimes, const Context& ctx,
                                                                       const SocketRequest& request,
    const RuntimeStopParams& params);
std::expected<OrderedJSON, SocketError> transientRuntimeStatusForRequest(
    RuntimePart& runtimes, const Context& ctx, const SocketRequest& request,
    const RuntimeLookupParams& params);
std::expected<OrderedJSON, SocketError> listTransientRuntimesForRequest(RuntimePart& runtimes, const Context& ctx,
                                                                        const SocketRequest& request,
    const RuntimeLookupParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_
