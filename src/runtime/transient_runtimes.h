// Transient runtimes as the daemon core calls them: the end of unfinished
// starts and re-adoption at start-up (runtime/runtime_start_journal.h,
// runtime/runtime_reconcile.h), the stop at shutdown, and the runtime.*
// socket handlers (runtime/transient_runtime_start.h,
// runtime/runtime_stop.h, runtime/runtime_status.h).
//
// No path here kills the tmux session of a tracked runtime: stop, forgetting
// and shutdown end only its tracking, its background task and (except at
// shutdown) its stored row, so the next daemon start adopts every runtime
// still alive. A start that fails, or that the shutdown meets before it types
// its startup instruction, ends the session it made; one cut short by a kill
// is ended at the next daemon start (runtime/runtime_start_journal.h).
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_

#include "runtime/runtime_part.h"
#include "runtime/runtime_reconcile.h"
#include "runtime/runtime_start_journal.h"
#include "runtime/runtime_status.h"
#include "runtime/runtime_stop.h"
#include "runtime/transient_runtime_start.h"

namespace vantle::bus {

// The daemon's shutdown: under the runtime lock marks the table stopped (no
// runtime is tracked and no start begins from then on) and takes every
// runtime and every main slot, reservations included, out of it; then
// cancels each runtime's background task and waits until it has ended, one
// after the other; then waits until every start in progress has returned
// (one met before its startup instruction ends its session, a later one
// stores its row untracked). Rows and the sessions of stored runtimes are
// left alone for a later daemon to adopt.
// No lock held.
void stopAllTransientRuntimes(RuntimePart& runtimes);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_
