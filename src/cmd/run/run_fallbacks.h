// How `vantle run` reads a refusal of the daemon that is not the end of the
// command: a daemon that does not know a parameter or an operation, or a
// profile without a managed session, sends it on to the next request instead.
#ifndef VANTLE_CMD_RUN_RUN_FALLBACKS_H_
#define VANTLE_CMD_RUN_RUN_FALLBACKS_H_

#include "base/error.h"
#include "proto/protocol.h"

namespace vantle::cmd {

// A refused sessions.start that is worth sending again without
// expected_runtime: ok false with a VALIDATION_ERROR whose message, lower-cased,
// holds "unexpected param".
bool shouldRetryManagedStartWithoutExpectedRuntime(const bus::SocketResponse& reply);

// A refused sessions.start after which a transient runtime is tried: ok false
// with, the message lower-cased, CONFLICT "...not configured for managed
// sessions...", NOT_FOUND "...bot profile is not loaded..." or a
// VALIDATION_ERROR that mentions "operation".
bool shouldFallbackToTransientRuntime(const bus::SocketResponse& reply);

// A failed runtime.status that means "no running runtime": err is, or wraps,
// a daemon reply's error with the code VALIDATION_ERROR whose message,
// lower-cased, mentions "operation".
bool isRuntimeStatusUnsupportedError(const Error& err);

// A refused runtime.start that is worth sending again without
// runtime_command_path: ok false with a VALIDATION_ERROR whose message holds
// "unexpected param" exactly as written (not lower-cased).
bool shouldRetryWithoutRuntimePath(const bus::SocketResponse& reply);

}  // namespace vantle::cmd

#endif  // VANTLE_CMD_RUN_RUN_FALLBACKS_H_
