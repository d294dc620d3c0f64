// Transient runtimes as the daemon core calls them: re-adoption at start-up,
// the drop at shutdown and the runtime.* socket handlers.
//
// This build does not start transient runtimes: nothing is stored for them, so
// start-up has nothing to re-adopt, and the socket handlers answer that
// runtimes are not available.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_

#include <expected>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runtime/runtime_part.h"
#include "proto/params.h"
#include "proto/protocol.h"

namespace vantle::bus {

// The message of the error every runtime operation answers in this build.
inline constexpr std::string_view kTransientRuntimesUnavailable =
    "transient runtimes are not available in this build";

// The answer of runtime.start: the runtime's record and whether it existed.
struct TransientRuntimeStart {
  OrderedJSON Runtime;  // "runtime"
  bool Existing = false;  // "existing"
};

// Re-adopts the runtimes stored in the bus store; none are stored in this
// build, so it succeeds at once. No lock held.
Status reconcileTransientRuntimes(RuntimePart& runtimes, const Context& ctx);

// Empties the runtime tables under the runtime lock (nothing can be in them
// in this build); tmux sessions and stored rows are left alone. No lock held.
void stopAllTransientRuntimes(RuntimePart& runtimes);

// The runtime.* socket handlers, given the decoded request and its typed
// parameters; each answers
// UPSTREAM_ERROR kTransientRuntimesUnavailable in this build.
std::expected<TransientRuntimeStart, SocketError> startTransientRuntime(RuntimePart& runtimes, const Context& ctx,
                                                                        const SocketRequest& request,
    const RuntimeStartParams& params);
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
