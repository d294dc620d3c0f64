// The queue poller of a profile's main transient runtime: nudges the head of
// the profile's ready queue into the runtime's pane, runs the cloud intake
// for the profile while the queue is empty, and backs off after failures.
// Its liveness watcher runs beside it as a child task.
#ifndef VANTLE_RUNTIME_RUNTIME_POLLER_H_
#define VANTLE_RUNTIME_RUNTIME_POLLER_H_

#include <memory>

#include "base/context.h"
#include "runtime/runtime_part.h"
#include "runtime/transient_runtime.h"

namespace vantle::bus {

// Passes until ctx ends: nudgeTransientReadyQueueHead, then
//  - a CONFLICT or a failure not marked retryable: "runtime.poller_stopped"
//    with error_code, and the loop ends;
//  - another failure: "runtime.poller_paused" (PANE_BUSY) or
//    "runtime.poller_error" when its code differs from the previous
//    failure's in a row, then the error pause (5 s);
//  - a head nudged (now or earlier): the poll interval;
//  - nothing to nudge: the cloud pass for the runtime's profile and bot
//    (profile-level, no wait at the service, any kind), waiting on the wake
//    signal with no limit of its own; a failure, unless ctx ended, writes
//    "runtime.notification_poll_failed" and pauses 5 s; a notification taken
//    in goes on at once; nothing pauses 250 ms.
// A message that a local change puts into the profile's ready queue (the
// message part's ready-queue signals) during a pass ends that pass's wake
// wait and the pause after its cloud pass, and the next pass follows at once.
// A nudged head and a cloud pass forget the previous failure's code. Every
// pause ends early, and ends the loop, when ctx ends. The caller holds no lock.
void runTransientRuntimePollLoop(RuntimePart& part, const Context& ctx, TransientRuntime& runtime);

// The background task of a main runtime: on a poll context derived from
// ctx, starts the liveness watcher (watchTransientRuntime, which cancels the
// poll context when the runtime is gone) on a thread of its own and runs the
// poll loop; when the loop ends, cancels the poll context, waits for the
// watcher, removes the runtime (removeTransientRuntime) and counts down its
// done latch. A watcher thread that cannot be made ends the task at once
// with "runtime.poller_stopped" and UPSTREAM_ERROR. Runs on the calling
// thread. The caller holds no lock.
void runTransientRuntimePoller(RuntimePart& part, const Context& ctx,
                               const std::shared_ptr<TransientRuntime>& runtime);

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_RUNTIME_POLLER_H_
