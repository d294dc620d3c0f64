// runtime.status and runtime.list: a profile's tracked transient runtimes as
// their owner sees them, each with its health word. A runtime found gone
// while it is inspected is forgotten and left out.
#ifndef VANTLE_RUNTIME_RUNTIME_STATUS_H_
#define VANTLE_RUNTIME_RUNTIME_STATUS_H_

#include <expected>

#include "base/context.h"
#include "base/json.h"
#include "proto/params.h"
#include "proto/protocol.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

// The runtime.status handler: after the caller's profile scope
// (requireProfileScopedOwnerAuth), the profile's tracked main runtime (a
// reservation counts as none) inspected without the lock:
// {"health": <word>, "runtime": <record, Env included>}, or {"runtime":
// null} when there is none or it was found gone. ctx is not consulted. The
// caller holds no lock.
std::expected<OrderedJSON, SocketError> transientRuntimeStatusForRequest(
    RuntimePart& part, const Context& ctx, const SocketRequest& request,
    const RuntimeLookupParams& params);

// The runtime.list handler: after the caller's profile scope, a snapshot
// taken under the runtime lock of the profile's tracked runtimes, main and
// task (main runtimes first, then by started_at, then by run id), each
// inspected without the lock: {"runtimes": [{"runtime": ..., "health": ...},
// ...]}, those found gone left out; an empty list when none is left. ctx is
// not consulted. The caller holds no lock.
std::expected<OrderedJSON, SocketError> listTransientRuntimesForRequest(
    RuntimePart& part, const Context& ctx, const SocketRequest& request,
    const RuntimeLookupParams& params);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_STATUS_H_
