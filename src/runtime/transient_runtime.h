// The daemon's in-memory record of one tracked transient runtime: an entry of
// the runtime table (RuntimePart) exactly while the runtime is tracked.
#ifndef VANTLE_RUNTIME_TRANSIENT_RUNTIME_H_
#define VANTLE_RUNTIME_TRANSIENT_RUNTIME_H_

#include <latch>
#include <set>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "runtime/transient_runtime_record.h"

namespace vantle::bus {

// record, expectedNames and cancel are set before the runtime enters the
// table and never change afterwards, so they are read without a lock.
struct TransientRuntime {
  // Its record, Env included.
  TransientRuntimeRecord record;
  // The pane command names that show the runtime in the foreground of its pane.
  std::set<std::string> expectedNames;
  // Ends the context of its background task, which derives from a background
  // context, never from a request. Unset while it has no task.
  CancelFunc cancel;
  // Counted down exactly once, by the background task as its last step
  // (after the runtime's removal), or by its launch when no task could be
  // started. Whoever takes a runtime with a cancel function out of the table
  // cancels it and then waits here.
  std::latch done{1};

  // Guards the nudge bookkeeping below; never held across a call.
  Mutex mu;
  // The id of the last message whose nudge was submitted in the pane.
  std::string lastNudgedMessageID GUARDED_BY(mu);
  // That message was received since (or while) it was nudged: its nudge no
  // longer stands, and it is nudged again when it is the head once more.
  bool lastNudgedReceived GUARDED_BY(mu) = false;
  // The message whose nudge is being typed (empty when none), and whether it
  // was received meanwhile.
  std::string nudgingMessageID GUARDED_BY(mu);
  bool nudgingReceived GUARDED_BY(mu) = false;
};

}  // namespace vantle::bus

#endif  // VANTLE_RUNTIME_TRANSIENT_RUNTIME_H_
