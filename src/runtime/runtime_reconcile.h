// The re-adoption of stored transient runtimes when the daemon starts: every
// runtime that outlived the previous daemon and is not found gone is tracked
// again with a new background task; rows that are invalid, gone or a second
// main runtime of their profile are deleted. No tmux session is touched.
#ifndef VANTLE_RUNTIME_RUNTIME_RECONCILE_H_
#define VANTLE_RUNTIME_RUNTIME_RECONCILE_H_

#include "base/context.h"
#include "base/error.h"
#include "runtime/runtime_part.h"

namespace vantle::bus {

// Runs before the daemon's socket accepts requests. Goes through the stored
// rows oldest started_at first, then by run id, stopping with ctx's error
// once ctx has ended:
//  - a row not valid: deleted by its raw run id, warn
//    "runtime.reconcile_dropped_invalid" with the seven keys as read;
//  - a valid row becomes a runtime (record without Env, expected names from
//    the record), verified with ctx: a CONFLICT or a failure not marked
//    retryable deletes the row (warn "runtime.reconcile_dropped" with the
//    seven keys and error_code); any other failure, PANE_BUSY included, is
//    warned as "runtime.reconcile_degraded" with error_code and adopted;
//  - a main runtime whose profile's slot an earlier row took: row deleted,
//    warn "runtime.reconcile_duplicate_main" (the oldest main is kept);
//  - otherwise tracked with its task ("runtime.reconciled"); its row is not
//    written again.
// A listing error or a failed delete ends it with that error; what was
// adopted so far stays tracked for the shutdown to stop, rows kept. Store
// calls each take the bus lock for the one call. The caller holds no lock.
Status reconcileTransientRuntimes(RuntimePart& part, const Context& ctx);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_RECONCILE_H_
