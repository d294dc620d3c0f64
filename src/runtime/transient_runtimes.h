// Transient runtimes as the daemon core calls them: re-adoption at start-up
// (runtime/runtime_reconcile.h), the stop at shutdown, and the runtime.*
// socket handlers (runtime/transient_runtime_start.h,
// runtime/runtime_stop.h, runtime/runtime_status.h).
//
// No path here kills a runtime's tmux session: stop, forgetting and shutdown
// end only its tracking, its background task and (except at shutdown) its
// stored row, so the next daemon start adopts every runtime still alive.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_

#include "runtime/runtime_part.h"
#include "runtime/runtime_reconcile.h"
#include "runtime/runtime_status.h"
#include "runtime/runtime_stop.h"
#include "runtime/transient_runtime_start.h"

namespace vantle::bus {

// The daemon's shutdown: under the runtime lock marks the table stopped (no
// runtime is tracked from then on) and takes every runtime and every main
// slot, reservations included, out of it; then cancels each runtime's
// background task and waits until it has ended, one after the other. Rows
// and tmux sessions are left alone for a later daemon to adopt.
// No lock held.
void stopAllTransientRuntimes(RuntimePart& runtimes);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIMES_H_
